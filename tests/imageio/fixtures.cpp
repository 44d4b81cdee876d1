/*
 * Builds test inputs and drives ImageHandler for the image-I/O tests. ICC profiles come from
 * Little CMS, PNG encoding and decoding from lodepng and JPEG from FreeImage, while TIFF files and
 * the EXIF and eXIf orientation blocks are put together byte by byte. Pixels, which holds samples
 * in file order, links the parts: randomPixels and blockPicture make it, the encoders turn it into
 * file bytes, decodePng turns bytes back into it, and orientedPosition predicts where a pixel
 * lands once an orientation tag is applied. saveImage calls PrepareDataForSaving, SaveImageICC and
 * WriteOutputFile in that order.
 */
#include "fixtures.h"

#include "ImageHandler.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <lodepng.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fixture {
namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string. On failure
// the test is marked failed and path keeps the unreplaced pattern.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "imageio-XXXXXX").string();
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path = pattern;
}

// The error_code overload keeps a removal failure from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  // Sorting lets tests compare listings whatever order the directory iterator gives.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty result because the stream
  // has already failed.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// --- Profiles ---

namespace {

Bytes saveProfile(cmsHPROFILE profile) {
  // Little CMS is asked twice: first with a null buffer to learn the size, then to fill a buffer
  // of that size. The profile is closed here, so callers hand over ownership of it.
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

cmsToneCurve* srgbCurve() {
  // Parametric type 4 in Little CMS takes gamma, a, b, c and d; these values give the sRGB
  // transfer curve.
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

}  // namespace

Bytes srgbProfile() { return saveProfile(cmsCreate_sRGBProfile()); }

Bytes displayP3Profile() {
  // xyY chromaticities: the white point, then the red, green and blue primaries.
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsToneCurve* curve = srgbCurve();
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &p3, curves);
  // Little CMS keeps its own copy of the curves, so the single curve that all three channels share
  // is freed here once.
  cmsFreeToneCurve(curve);
  return saveProfile(profile);
}

Bytes grayProfile() {
  cmsToneCurve* curve = srgbCurve();
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return saveProfile(profile);
}

// --- Pixels and PNG ---

Pixels randomPixels(int width, int height, int channels, int bits, unsigned seed) {
  Pixels pixels{width, height, channels, bits, {}};
  std::mt19937 random(seed);
  // The distribution includes both ends, so 0 and maxValue (255 at 8 bits, 65535 at 16) can both
  // appear.
  std::uniform_int_distribution<unsigned> value(0, pixels.maxValue());
  pixels.samples.resize(size_t(width) * height * channels);
  for (auto& sample : pixels.samples) sample = uint16_t(value(random));
  return pixels;
}

namespace {

LodePNGColorType colorType(int channels) { return channels == 4 ? LCT_RGBA : LCT_RGB; }

}  // namespace

Bytes encodePng(const Pixels& pixels, const Bytes& profile) {
  Bytes raw;
  for (uint16_t sample : pixels.samples) {
    // At 16 bits the high byte goes first; at 8 bits only the low byte is written.
    if (pixels.bits == 16) raw.push_back(uint8_t(sample >> 8));  // PNG samples are big-endian
    raw.push_back(uint8_t(sample));
  }
  lodepng::State state;
  // With auto_convert off, lodepng writes exactly the given colour type and depth instead of
  // choosing a smaller one. Raw and file formats are set alike, so no conversion takes place.
  state.encoder.auto_convert = 0;
  state.info_raw.colortype = state.info_png.color.colortype = colorType(pixels.channels);
  state.info_raw.bitdepth = state.info_png.color.bitdepth = unsigned(pixels.bits);
  if (!profile.empty()) lodepng_set_icc(&state.info_png, "test profile", profile.data(), unsigned(profile.size()));
  Bytes png;
  const unsigned error = lodepng::encode(png, raw, unsigned(pixels.width), unsigned(pixels.height), state);
  // A failed encode is reported as a test failure, but whatever bytes were produced are still
  // returned.
  EXPECT_EQ(error, 0u) << lodepng_error_text(error);
  return png;
}

Pixels decodePng(const Bytes& png, int channels, int bits) {
  Bytes raw;
  unsigned width = 0, height = 0;
  // lodepng converts whatever the file holds into the requested RGB or RGBA type and depth.
  const unsigned error = lodepng::decode(raw, width, height, png, colorType(channels), unsigned(bits));
  EXPECT_EQ(error, 0u) << lodepng_error_text(error);
  Pixels pixels{int(width), int(height), channels, bits, {}};
  // Steps one sample at a time: two bytes at 16 bits, joined high byte first, or one byte at 8
  // bits.
  for (size_t i = 0; i < raw.size(); i += bits / 8)
    pixels.samples.push_back(bits == 16 ? uint16_t((raw[i] << 8) | raw[i + 1]) : raw[i]);
  return pixels;
}

Bytes pngProfileByLodepng(const Bytes& png) {
  lodepng::State state;
  Bytes raw;
  unsigned width = 0, height = 0;
  // Decoding with a State fills info_png, whose iCCP fields hold the embedded profile. A failed
  // decode or a file without iCCP gives an empty result.
  if (lodepng::decode(raw, width, height, state, png) != 0 || !state.info_png.iccp_defined) return {};
  return Bytes(state.info_png.iccp_profile, state.info_png.iccp_profile + state.info_png.iccp_profile_size);
}

// --- JPEG ---

Bytes encodeJpeg(const Pixels& pixels, const Bytes& profile) {
  FIBITMAP* bitmap = FreeImage_Allocate(pixels.width, pixels.height, 24);
  for (int y = 0; y < pixels.height; ++y) {
    // FreeImage stores scanlines bottom-up, so file row y goes to scanline height − 1 − y.
    BYTE* line = FreeImage_GetScanLine(bitmap, pixels.height - 1 - y);
    for (int x = 0; x < pixels.width; ++x) {
      // The FI_RGBA_* offsets put each channel where FreeImage expects it for this platform's byte
      // order. Only channels 0 to 2 are used, each cast to a byte.
      line[x * 3 + FI_RGBA_RED] = BYTE(pixels.at(x, y, 0));
      line[x * 3 + FI_RGBA_GREEN] = BYTE(pixels.at(x, y, 1));
      line[x * 3 + FI_RGBA_BLUE] = BYTE(pixels.at(x, y, 2));
    }
  }
  if (!profile.empty()) FreeImage_CreateICCProfile(bitmap, const_cast<uint8_t*>(profile.data()), long(profile.size()));
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, JPEG_QUALITYSUPERB);
  BYTE* data = nullptr;
  DWORD size = 0;
  // AcquireMemory exposes the memory stream's buffer, so its bytes are copied out before
  // CloseMemory releases it.
  FreeImage_AcquireMemory(memory, &data, &size);
  Bytes jpeg(data, data + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  return jpeg;
}

Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
  // "Exif\0\0", big-endian TIFF header, IFD0 with one SHORT entry 0x0112, no next IFD.
  const uint8_t payload[] = {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
                             8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, uint8_t(orientation),
                             0,   0,   0,   0,    0,    0};
  // A JPEG segment length counts its own two bytes but not the marker, so the 32 payload bytes
  // give 34.
  const size_t length = sizeof(payload) + 2;
  const uint8_t marker[] = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  // The input must begin with SOI. The APP1 segment goes right after it, and the rest follows
  // unchanged.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  out.insert(out.end(), std::begin(marker), std::end(marker));
  out.insert(out.end(), std::begin(payload), std::end(payload));
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes withPngExifOrientation(const Bytes& png, int orientation) {
  // Length, "eXIf", a big-endian TIFF header and IFD0 with one SHORT entry 0x0112, then the CRC.
  Bytes chunk = {0, 0, 0, 26, 'e',  'X',  'I', 'f', 'M', 'M', 0, 42, 0, 0,
                 0, 8, 0, 1,  0x01, 0x12, 0,   3,   0,   0,   0, 1,  0, uint8_t(orientation),
                 0, 0, 0, 0,  0,    0};
  // The chunk data after the type is 26 bytes long. The PNG CRC covers the type and data but not
  // the length field, hence the 4-byte skip, and the CRC is appended high byte first.
  const unsigned crc = lodepng_crc32(chunk.data() + 4, chunk.size() - 4);
  for (int i = 0; i < 4; ++i) chunk.push_back(uint8_t(crc >> (24 - 8 * i)));
  // The PNG signature is 8 bytes and IHDR takes 25 (length 4, type 4, data 13, CRC 4), so the new
  // chunk lands right after IHDR, provided IHDR comes first, as lodepng writes it.
  const size_t afterIhdr = 8 + 25;
  Bytes out = png;
  out.insert(out.begin() + afterIhdr, chunk.begin(), chunk.end());
  return out;
}

Bytes encodeTiff(const Pixels& pixels, int orientation) {
  // Little-endian header, then IFD0, the three BitsPerSample values and the pixels in one strip,
  // in that order, so that a file cut short keeps its directory and loses rows.
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Only 8-bit RGB is written: three bytes per pixel, with every row in a single strip of
  // pixelBytes.
  const uint32_t rowBytes = uint32_t(pixels.width) * 3, pixelBytes = rowBytes * uint32_t(pixels.height);
  // Entries follow ascending tag order. The values of tags 258 and 273 are offsets, filled in once
  // the directory size is known.
  std::vector<Entry> entries = {{256, 4, 1, uint32_t(pixels.width)},
                                {257, 4, 1, uint32_t(pixels.height)},
                                {258, 3, 3, 0},  // offset filled in below
                                {259, 3, 1, 1},
                                {262, 3, 1, 2},
                                {273, 4, 1, 0},
                                {274, 3, 1, uint32_t(orientation)},
                                {277, 3, 1, 3},
                                {278, 4, 1, uint32_t(pixels.height)},
                                {279, 4, 1, pixelBytes}};
  // Erasing index 6 drops tag 274. Indices 2 and 5, used below, come before it and are unaffected.
  if (orientation == 0) entries.erase(entries.begin() + 6);
  // A directory is a 2-byte count, 12 bytes per entry and a 4-byte next offset. With 10 entries
  // that is 126 bytes, so the three bit counts sit at 8 + 126 = 134 and the pixels at 140; without
  // the orientation entry these become 122 and 128.
  const uint32_t ifdBytes = 2 + 12 * uint32_t(entries.size()) + 4, bitsAt = 8 + ifdBytes, dataAt = bitsAt + 6;
  entries[2].value = bitsAt;
  entries[5].value = dataAt;
  // "II" marks little-endian, 42 is the TIFF magic number, and 8 is the offset of IFD0, right
  // after this header.
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&out](uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
  const auto put32 = [&put16](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    put16(e.tag), put16(e.type), put32(e.count);
    // A single SHORT fills the first two bytes of the 4-byte value field, padded with zero. Every
    // other entry writes its 32-bit value or offset.
    if (e.type == 3 && e.count == 1)
      put16(e.value), put16(0);
    else
      put32(e.value);
  }
  // A zero next-directory offset ends the chain. Three 8s for the bits per sample follow, then the
  // samples in file order.
  put32(0);
  put16(8), put16(8), put16(8);
  for (uint16_t sample : pixels.samples) out.push_back(uint8_t(sample));
  return out;
}

Pixels blockPicture(int block) {
  static const uint16_t colours[6][3] = {{230, 20, 20},  {20, 230, 20},  {20, 20, 230},
                                         {230, 230, 20}, {20, 230, 230}, {230, 20, 230}};
  // The picture is 3 blocks wide and 2 high, so the colour index (y / block) × 3 + x / block runs
  // from 0 to 5. For example, with block 4, pixel (9, 5) takes colour 1 × 3 + 2 = 5.
  Pixels pixels{3 * block, 2 * block, 3, 8, {}};
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x)
      for (int c = 0; c < 3; ++c) pixels.samples.push_back(colours[(y / block) * 3 + x / block][c]);
  return pixels;
}

void orientedPosition(int orientation, int width, int height, int x, int y, int& outX, int& outY) {
  // For orientations 5 to 8 the axes swap, so outX ranges over 0..height − 1 and outY over
  // 0..width − 1. For example, orientation 6 in a 3 × 2 image sends stored (0, 0) to (1, 0), the
  // top right of the 2 × 3 result. Any other value, 1 included, keeps the position.
  switch (orientation) {
    case 2:
      outX = width - 1 - x;
      outY = y;
      break;
    case 3:
      outX = width - 1 - x;
      outY = height - 1 - y;
      break;
    case 4:
      outX = x;
      outY = height - 1 - y;
      break;
    case 5:
      outX = y;
      outY = x;
      break;
    case 6:
      outX = height - 1 - y;
      outY = x;
      break;
    case 7:
      outX = height - 1 - y;
      outY = width - 1 - x;
      break;
    case 8:
      outX = y;
      outY = width - 1 - x;
      break;
    default:
      outX = x;
      outY = y;
      break;
  }
}

// --- Driving the handler ---

LoadResult loadMain(ImageHandler& handler, const std::string& path) {
  LoadResult result;
  // The handler fills errorFlag and errorTitle by reference, and its return value becomes ok.
  result.ok = handler.loadMainImage(path, nullptr, result.errorFlag, result.errorTitle);
  return result;
}

LoadResult loadBatch(ImageHandler& handler, const std::string& path, float targetHeight) {
  LoadResult result;
  result.ok = handler.loadBatchImage(path, targetHeight, nullptr, result.errorFlag, result.errorTitle);
  return result;
}

bool saveImage(ImageHandler& handler, const std::string& path, bool withAlpha, std::string& errorText) {
  const image_template<float>& image = handler.image;
  const size_t pixelCount = size_t(image.width) * image.height;
  // The output buffer is always RGBA, one float per channel. Channels the image lacks are set to
  // 1, so an RGB pixel gets alpha 1.
  handler.outputPixels = std::make_unique<float[]>(pixelCount * 4);
  for (size_t i = 0; i < pixelCount; ++i) {
    for (int c = 0; c < 4; ++c)
      handler.outputPixels[i * 4 + c] = c < image.numChannels ? image.data[i * image.numChannels + c] : 1.0f;
  }
  // A failed preparation stops here with a fixed message. Otherwise the ICC step runs, then
  // WriteOutputFile, whose result and errorText are passed back.
  if (!handler.PrepareDataForSaving(path, withAlpha)) {
    errorText = "PrepareDataForSaving failed";
    return false;
  }
  handler.SaveImageICC();
  return handler.WriteOutputFile(path, errorText);
}

}  // namespace fixture
