#include "JpegExifGuard.h"

#include <algorithm>
#include <cstring>

#include "TiffBytes.h"

namespace imageio {
namespace {

// --- Where EXIF blocks may be ---

struct Segment {
  size_t start = 0, end = 0;  // the whole segment, marker included, cut at the end of the file
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
  bool truncated = false;  // the file ends inside the segment, or its length is too small
};

// FreeImage lets libjpeg skip unknown markers and junk bytes, so libjpeg may take any place
// that reads FF E1, length, "Exif\0\0" for an EXIF segment. Every such place is a candidate;
// a photo has exactly one, at the start.
std::vector<Segment> exifCandidates(const uint8_t* jpeg, size_t size) {
  std::vector<Segment> found;
  if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return found;
  for (size_t pos = 2; pos + 10 <= size; ++pos) {
    if (jpeg[pos] != 0xFF || jpeg[pos + 1] != 0xE1 || std::memcmp(jpeg + pos + 4, "Exif\0\0", 6) != 0) continue;
    const size_t length = (size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];  // payload + 2
    const size_t available = size - pos - 2;
    Segment segment;
    segment.start = pos;
    segment.truncated = length < 8 || length > available;
    segment.end = pos + 2 + std::min(std::max<size_t>(length, 8), available);
    segment.payload = jpeg + pos + 4;
    segment.payloadSize = segment.end - pos - 4;
    found.push_back(segment);
  }
  return found;
}

// --- The TIFF structure of one EXIF block ---

size_t typeSize(unsigned type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12: return 8;  // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;  // unknown: the reader skips the value
  }
}

bool isSubIfdPointer(unsigned tag) { return tag == 0x8769 || tag == 0x8825 || tag == 0xA005; }

// The embedded thumbnail (JPEGInterchangeFormat and its length), which FreeImage decodes too.
constexpr unsigned kThumbnailOffset = 0x0201, kThumbnailLength = 0x0202;

// An IFD, its values, the sub-IFDs it points to and the IFDs chained after it all lie inside
// the block. Depth bounds both nesting and cycles.
bool ifdIsSound(const TiffBytes& tiff, size_t offset, int depth) {
  if (depth > 8) return false;
  if (!tiff.fits(offset, 2)) return false;
  const size_t count = tiff.read16(offset);
  const size_t next = offset + 2 + count * 12;  // offset of the next IFD, after the entries
  if (!tiff.fits(offset + 2, count * 12 + 4)) return false;
  uint32_t thumbnailOffset = 0, thumbnailLength = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = offset + 2 + 12 * i;
    const unsigned tag = tiff.read16(entry);
    const uint32_t value = tiff.read32(entry + 8);
    const uint64_t bytes = uint64_t(typeSize(tiff.read16(entry + 2))) * tiff.read32(entry + 4);
    if (bytes > 4 && !tiff.fits(value, size_t(bytes))) return false;
    if (isSubIfdPointer(tag) && !ifdIsSound(tiff, value, depth + 1)) return false;
    if (tag == kThumbnailOffset) thumbnailOffset = value;
    if (tag == kThumbnailLength) thumbnailLength = value;
  }
  if (thumbnailLength > 0 && !tiff.fits(thumbnailOffset, thumbnailLength)) return false;
  const uint32_t nextIfd = tiff.read32(next);
  return nextIfd == 0 || ifdIsSound(tiff, nextIfd, depth + 1);
}

bool exifIsSound(const Segment& segment) {
  if (segment.truncated) return false;
  TiffBytes tiff;
  if (!tiff.open(const_cast<uint8_t*>(segment.payload) + 6, segment.payloadSize - 6)) return false;
  return ifdIsSound(tiff, tiff.firstIfd(), 0);
}

}  // namespace

bool jpegExifIsSound(const uint8_t* jpeg, size_t size) {
  for (const Segment& segment : exifCandidates(jpeg, size))
    if (!exifIsSound(segment)) return false;
  return true;
}

std::vector<uint8_t> jpegWithoutExif(const uint8_t* jpeg, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  size_t copied = 0;
  for (const Segment& segment : exifCandidates(jpeg, size)) {  // in file order; they may overlap
    if (segment.start > copied) out.insert(out.end(), jpeg + copied, jpeg + segment.start);
    copied = std::max(copied, segment.end);
  }
  out.insert(out.end(), jpeg + copied, jpeg + size);
  return out;
}

}  // namespace imageio
