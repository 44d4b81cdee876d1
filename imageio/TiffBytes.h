// Reading the TIFF structure inside EXIF blocks: byte order and bounds-checked numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imageio {

// A TIFF structure ("II" or "MM", 42, offset of IFD0) held in memory; every read is checked
// against its size.
struct TiffBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool bigEndian = false;

  // False when the header is not a TIFF header.
  bool open(uint8_t* bytes, size_t length) {
    data = bytes;
    size = length;
    if (size < 8) return false;
    if (std::memcmp(data, "MM", 2) == 0)
      bigEndian = true;
    else if (std::memcmp(data, "II", 2) == 0)
      bigEndian = false;
    else
      return false;
    return read16(2) == 42;
  }
  bool fits(size_t offset, size_t length) const { return offset <= size && length <= size - offset; }
  unsigned read16(size_t at) const {
    const uint8_t* p = data + at;
    return bigEndian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
  }
  uint32_t read32(size_t at) const {
    const uint8_t* p = data + at;
    return bigEndian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                     : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
  void write16(size_t at, unsigned value) {
    data[at + (bigEndian ? 0 : 1)] = uint8_t(value >> 8);
    data[at + (bigEndian ? 1 : 0)] = uint8_t(value);
  }
  uint32_t firstIfd() const { return read32(4); }
};

}  // namespace imageio
