/*
 * Reads and writes float32 NumPy .npy arrays as NpyImage values laid out as height, width and
 * channels. readNpy checks the magic bytes, reads a header length whose width depends on the
 * version byte, pulls the descr, fortran_order and shape fields out of the header text by regex,
 * validates them, and only then reads the data. writeNpy builds a version 1.0 header padded to 64
 * bytes and hands the header and the raw floats to writeFileAtomically together.
 */
#include "npy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "atomic_file.h"

namespace {

const char kMagic[] = "\x93NUMPY";

// The value text of `key` in the header dictionary, e.g. "'<f4'" or "(2, 3, 4)".
std::string headerField(const std::string& header, const std::string& key) {
  // The value may be a parenthesised tuple, a quoted string, or True or False; an absent key gives
  // "", which then fails the exact comparisons in readNpy.
  const std::regex pattern("'" + key + "'\\s*:\\s*(\\([^)]*\\)|'[^']*'|True|False)");
  std::smatch match;
  return std::regex_search(header, match, pattern) ? match[1].str() : "";
}

bool parseShape(const std::string& text, std::vector<long long>& shape) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  const std::string inner = text.substr(1, text.size() - 2);
  // Each number must be followed by a comma or the end, so "(2, 3, 4)" yields 2, 3 and 4, and a
  // one-element tuple "(5,)" yields just 5.
  const std::regex number("\\s*(\\d+)\\s*(,|$)");
  for (auto it = std::sregex_iterator(inner.begin(), inner.end(), number); it != std::sregex_iterator(); ++it)
    shape.push_back(std::stoll((*it)[1].str()));
  return true;
}

}  // namespace

bool readNpy(const std::string& path, NpyImage& image, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return error = "Cannot open " + path, false;
  char magic[8] = {};
  file.read(magic, 8);
  if (!file || std::memcmp(magic, kMagic, 6) != 0) return error = path + " is not a .npy file", false;
  uint32_t headerLength = 0;
  // Version 1 stores the header length in two little-endian bytes (0x76, 0x00 gives 118); any
  // other version byte is read as a four-byte length.
  if (magic[6] == 1) {
    uint8_t bytes[2] = {};
    file.read(reinterpret_cast<char*>(bytes), 2);
    headerLength = bytes[0] | bytes[1] << 8;
  } else {
    uint8_t bytes[4] = {};
    file.read(reinterpret_cast<char*>(bytes), 4);
    headerLength = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24;
  }
  // Capping the length at 1 MiB keeps a damaged length from sizing a huge string.
  if (!file || headerLength > 1 << 20) return error = path + ": damaged .npy header", false;
  std::string header(headerLength, '\0');
  file.read(header.data(), headerLength);
  if (!file) return error = path + ": damaged .npy header", false;

  const std::string descr = headerField(header, "descr");
  if (descr != "'<f4'") return error = path + ": the array must be float32 ('<f4'), not " + descr, false;
  if (headerField(header, "fortran_order") != "False") return error = path + ": the array must be in C order", false;
  std::vector<long long> shape;
  if (!parseShape(headerField(header, "shape"), shape) || (shape.size() != 2 && shape.size() != 3))
    return error = path + ": expected an array of shape (height, width, channels)", false;
  const long long limit = 1 << 20;
  for (long long n : shape)
    if (n <= 0 || n > limit) return error = path + ": array dimension out of range", false;
  image.height = int(shape[0]);
  image.width = int(shape[1]);
  // A 2-D array is taken as a single channel.
  image.channels = shape.size() == 3 ? int(shape[2]) : 1;
  const size_t count = size_t(image.height) * image.width * image.channels;
  // Size the array from what the file holds, not from what its header claims.
  const std::streamoff dataStart = file.tellg();
  file.seekg(0, std::ios::end);
  const std::streamoff available = file.tellg() - dataStart;
  file.seekg(dataStart);
  // The element count must not exceed 2^32.
  if (count > (size_t(1) << 32) || available < std::streamoff(count * sizeof(float)))
    return error = path + ": the file is truncated", false;
  image.data.resize(count);
  file.read(reinterpret_cast<char*>(image.data.data()), std::streamsize(count * sizeof(float)));
  // gcount confirms that every byte arrived.
  if (size_t(file.gcount()) != count * sizeof(float)) return error = path + ": the file is truncated", false;
  return true;
}

bool writeNpy(const std::string& path, const NpyImage& image, std::string& error) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(image.height) + ", " +
                       std::to_string(image.width) + ", " + std::to_string(image.channels) + "), }";
  // Magic (6) + version (2) + length (2) + header + '\n' is padded to a multiple of 64.
  header.append(64 - (10 + header.size() + 1) % 64, ' ');
  header += '\n';
  std::string prefix(kMagic, 6);
  prefix += {1, 0, char(header.size() & 0xff), char(header.size() >> 8)};  // version 1.0, header length
  prefix += header;
  return writeFileAtomically(
      path, {FileBytes{prefix.data(), prefix.size()}, FileBytes{image.data.data(), image.data.size() * sizeof(float)}},
      error);
}
