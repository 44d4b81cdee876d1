#include "JpegExifGuard.h"

#include <cstring>

#include "TiffBytes.h"

namespace imageio {
namespace {

// --- JPEG segments before the image data ---

struct Segment {
  size_t start = 0, end = 0;  // the whole segment, marker included
  uint8_t marker = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
  bool truncated = false;  // the file ends inside the segment

  bool isExif() const {
    return marker == 0xE1 && payloadSize >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0;
  }
};

// Calls visit(segment) for every marker segment from SOI up to the start of scan.
template <typename Visit>
void forEachSegment(const uint8_t* jpeg, size_t size, Visit visit) {
  if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (jpeg[pos] != 0xFF) {  // libjpeg skips stray bytes up to the next marker, and so do we
      ++pos;
      continue;
    }
    const uint8_t marker = jpeg[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return;  // start of scan, end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
      pos += 2;
      continue;
    }
    const size_t length = (size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
    const size_t available = size - pos - 2;
    if (length < 2) return;
    if (length > available) {  // libjpeg pads the rest with end-of-image markers
      visit(Segment{pos, size, marker, jpeg + pos + 4, available - 2, true});
      return;
    }
    visit(Segment{pos, pos + 2 + length, marker, jpeg + pos + 4, length - 2, false});
    pos += 2 + length;
  }
}

// --- The TIFF structure of one EXIF block ---

size_t typeSize(unsigned type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;          // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;                           // unknown: the reader skips the value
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
  bool sound = true;
  forEachSegment(jpeg, size, [&](const Segment& segment) {
    if (segment.isExif() && !exifIsSound(segment)) sound = false;
  });
  return sound;
}

std::vector<uint8_t> jpegWithoutExif(const uint8_t* jpeg, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  size_t copied = 0;
  forEachSegment(jpeg, size, [&](const Segment& segment) {
    if (!segment.isExif()) return;
    out.insert(out.end(), jpeg + copied, jpeg + segment.start);
    copied = segment.end;
  });
  out.insert(out.end(), jpeg + copied, jpeg + size);
  return out;
}

}  // namespace imageio
