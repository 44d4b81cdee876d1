#include "PngChunks.h"

#include <lodepng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace imageio {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// A profile never comes near this; the limit only stops a hostile chunk from inflating
// without bound.
constexpr size_t kMaxProfileBytes = 64u << 20;
const char kProfileName[] = "ICC profile";

uint32_t readBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void appendBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// One chunk: `offset` is where its length field starts; the whole chunk is 12 + length bytes.
struct Chunk {
  size_t offset = 0;
  uint32_t length = 0;
  const uint8_t* type = nullptr;
  const uint8_t* data = nullptr;
  size_t totalSize() const { return size_t(12) + length; }
  bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// Reads the chunk at offset; false when it would run past the end of the file.
bool chunkAt(const uint8_t* png, size_t size, size_t offset, Chunk& chunk) {
  if (offset > size || size - offset < 12) return false;
  chunk.offset = offset;
  chunk.length = readBE32(png + offset);
  if (chunk.length > size - offset - 12) return false;
  chunk.type = png + offset + 4;
  chunk.data = png + offset + 8;
  return true;
}

bool hasSignature(const uint8_t* png, size_t size) {
  return png && size >= sizeof(kSignature) && std::memcmp(png, kSignature, sizeof(kSignature)) == 0;
}

// Every chunk in file order; false when the sequence is cut short before IEND.
bool listChunks(const uint8_t* png, size_t size, std::vector<Chunk>& chunks) {
  if (!hasSignature(png, size)) return false;
  size_t offset = sizeof(kSignature);
  Chunk chunk;
  while (chunkAt(png, size, offset, chunk)) {
    chunks.push_back(chunk);
    if (chunk.is("IEND")) return true;
    offset += chunk.totalSize();
  }
  return false;
}

// iCCP data: name (1–79 bytes), 0, compression method 0, zlib stream.
std::vector<uint8_t> decodeIccp(const Chunk& chunk) {
  const uint8_t* end = chunk.data + chunk.length;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(chunk.data, 0, chunk.length));
  if (!nul || nul == chunk.data || nul - chunk.data > 79 || end - nul < 2 || nul[1] != 0) return {};
  LodePNGDecompressSettings settings = lodepng_default_decompress_settings;
  settings.max_output_size = kMaxProfileBytes;
  std::vector<uint8_t> profile;
  const uint8_t* stream = nul + 2;
  if (lodepng::decompress(profile, stream, size_t(end - stream), settings) != 0) return {};
  if (profile.size() > kMaxProfileBytes) return {};
  return profile;
}

void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// A chunk is its length and type, its data, then the CRC of type and data; the data need not
// follow the head in memory (the image data is written as pieces of its own).
void appendChunkHead(std::vector<uint8_t>& out, const char* type, size_t length) {
  appendBE32(out, uint32_t(length));
  out.insert(out.end(), type, type + 4);
}

uint32_t chunkCrc(const char* type, const uint8_t* data, size_t length) {
  return uint32_t(crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data, uInt(length)));
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t length) {
  appendChunkHead(out, type, length);
  out.insert(out.end(), data, data + length);
  appendBE32(out, chunkCrc(type, data, length));
}

bool makeIccpData(const uint8_t* profile, size_t length, std::vector<uint8_t>& data) {
  std::vector<uint8_t> compressed;
  if (lodepng::compress(compressed, profile, length) != 0) return false;
  data.assign(kProfileName, kProfileName + sizeof(kProfileName));  // name and its terminating 0
  data.push_back(0);                                               // compression method: zlib
  data.insert(data.end(), compressed.begin(), compressed.end());
  return data.size() <= 0x7fffffffu;
}

}  // namespace

bool pngChunksFitInFile(const uint8_t* png, size_t size) {
  if (!hasSignature(png, size)) return true;  // not a PNG: nothing to say
  size_t offset = sizeof(kSignature);
  while (size - offset >= 8) {
    Chunk chunk;
    if (!chunkAt(png, size, offset, chunk)) return false;
    if (chunk.is("IEND")) return true;
    offset += chunk.totalSize();
  }
  return true;
}

std::vector<uint8_t> readPngIccProfile(const uint8_t* png, size_t size) {
  std::vector<Chunk> chunks;
  listChunks(png, size, chunks);  // a cut-off file may still carry its profile up front
  for (const Chunk& chunk : chunks) {
    if (chunk.is("IDAT")) break;  // iCCP must come before the image data
    if (chunk.is("iCCP")) return decodeIccp(chunk);
  }
  return {};
}

std::vector<uint8_t> readPngExif(const uint8_t* png, size_t size) {
  std::vector<Chunk> chunks;
  listChunks(png, size, chunks);
  for (const Chunk& chunk : chunks)
    if (chunk.is("eXIf")) return std::vector<uint8_t>(chunk.data, chunk.data + chunk.length);
  return {};
}

bool setPngIccProfile(std::vector<uint8_t>& png, const uint8_t* profile, size_t length) {
  std::vector<Chunk> chunks;
  if (!listChunks(png.data(), png.size(), chunks) || !chunks.front().is("IHDR")) return false;
  std::vector<uint8_t> iccp;
  if (length > 0 && !makeIccpData(profile, length, iccp)) return false;

  std::vector<uint8_t> out(kSignature, kSignature + sizeof(kSignature));
  out.reserve(png.size() + iccp.size() + 12);
  for (const Chunk& chunk : chunks) {
    if (chunk.is("iCCP") || chunk.is("sRGB")) continue;
    const uint8_t* begin = png.data() + chunk.offset;
    out.insert(out.end(), begin, begin + chunk.totalSize());
    if (chunk.is("IHDR") && !iccp.empty()) appendChunk(out, "iCCP", iccp.data(), iccp.size());
  }
  png.swap(out);
  return true;
}

bool readPngHeader(const uint8_t* png, size_t size, PngHeader& header) {
  std::vector<Chunk> chunks;
  if (!listChunks(png, size, chunks) || !chunks.front().is("IHDR") || chunks.front().length != 13) return false;
  const uint8_t* data = chunks.front().data;
  header.width = readBE32(data);
  header.height = readBE32(data + 4);
  header.bitDepth = data[8];
  header.colourType = data[9];
  header.interlace = data[12];
  return true;
}

namespace {

// One IDAT chunk per piece of idat, each piece moved between its chunk's header and CRC, then
// an empty piece for the chunks that follow.
void appendImageDataChunks(std::vector<std::vector<uint8_t>>& pieces, std::vector<std::vector<uint8_t>>& idat) {
  for (std::vector<uint8_t>& data : idat) {
    std::vector<uint8_t> header, crc;
    appendChunkHead(header, "IDAT", data.size());
    appendBE32(crc, chunkCrc("IDAT", data.data(), data.size()));
    pieces.push_back(std::move(header));
    pieces.push_back(std::move(data));
    pieces.push_back(std::move(crc));
  }
  idat.clear();
  pieces.emplace_back();
}

}  // namespace

std::vector<std::vector<uint8_t>> pngWithImageData(const std::vector<uint8_t>& png, uint32_t width, uint32_t height,
                                                   std::vector<std::vector<uint8_t>>& idat) {
  std::vector<Chunk> chunks;
  if (!listChunks(png.data(), png.size(), chunks) || !chunks.front().is("IHDR") || chunks.front().length != 13)
    return {};
  const bool hasImageData = std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.is("IDAT"); });
  const bool piecesFit = std::all_of(idat.begin(), idat.end(), [](const auto& p) { return p.size() <= 0x7fffffffu; });
  if (!hasImageData || !piecesFit) return {};
  std::vector<std::vector<uint8_t>> pieces{std::vector<uint8_t>(kSignature, kSignature + sizeof(kSignature))};
  bool imageWritten = false;
  for (const Chunk& chunk : chunks) {
    if (chunk.is("IDAT")) {
      if (!imageWritten) appendImageDataChunks(pieces, idat);
      imageWritten = true;
      continue;
    }
    std::vector<uint8_t>& out = pieces.back();
    if (chunk.is("IHDR")) {
      uint8_t data[13];
      std::memcpy(data, chunk.data, sizeof(data));
      putBE32(data, width);
      putBE32(data + 4, height);
      appendChunk(out, "IHDR", data, sizeof(data));
      continue;
    }
    const uint8_t* begin = png.data() + chunk.offset;
    out.insert(out.end(), begin, begin + chunk.totalSize());
  }
  return pieces;
}

}  // namespace imageio
