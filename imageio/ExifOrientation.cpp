#include "ExifOrientation.h"

#include <FreeImage.h>

#include <cstring>
#include <vector>

#include "TiffBytes.h"

namespace imageio {
namespace {

constexpr WORD kOrientationId = 274;

FITAG* orientationTag(FIBITMAP* bitmap) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag) return nullptr;
  // Exactly one SHORT: anything else is a damaged tag that we neither trust nor rewrite.
  const bool wellFormed = FreeImage_GetTagID(tag) == kOrientationId && FreeImage_GetTagType(tag) == FIDT_SHORT &&
                          FreeImage_GetTagCount(tag) == 1 && FreeImage_GetTagValue(tag) != nullptr;
  return wellFormed ? tag : nullptr;
}

// --- Raw EXIF block ("Exif\0\0" + a TIFF structure): set IFD0's orientation entry to 1 ---

bool patchRawOrientation(std::vector<uint8_t>& raw) {
  const size_t base = raw.size() >= 6 && std::memcmp(raw.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
  TiffBytes tiff;
  if (!tiff.open(raw.data() + base, raw.size() - base)) return false;
  const size_t ifd = tiff.firstIfd();
  if (!tiff.fits(ifd, 2)) return false;
  const size_t count = tiff.read16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    if (!tiff.fits(entry, 12)) return false;
    if (tiff.read16(entry) != kOrientationId) continue;
    if (tiff.read16(entry + 2) != FIDT_SHORT) return false;
    tiff.write16(entry + 8, 1);
    return true;
  }
  return false;
}

void setRawOrientationToOne(FIBITMAP* bitmap) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag) || !tag) return;
  const auto* value = static_cast<const uint8_t*>(FreeImage_GetTagValue(tag));
  if (!value) return;
  std::vector<uint8_t> raw(value, value + FreeImage_GetTagLength(tag));
  if (patchRawOrientation(raw)) FreeImage_SetTagValue(tag, raw.data());
}

// --- Pixel transforms ---

// A 90-degree turn makes a new bitmap; FreeImage keeps the metadata but drops the profile.
FIBITMAP* rotate(FIBITMAP* bitmap, double counterClockwiseDegrees) {
  FIBITMAP* rotated = FreeImage_Rotate(bitmap, counterClockwiseDegrees);
  if (!rotated) return nullptr;
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile && profile->data && profile->size > 0) FreeImage_CreateICCProfile(rotated, profile->data, profile->size);
  FreeImage_Unload(bitmap);
  return rotated;
}

// What turns a stored image with this orientation upright: EXIF orientation n says where the
// stored rows and columns belong (2 mirrored, 3 upside down, 5 transposed, 6 needs a clockwise
// quarter turn, 7 transversed, 8 a counter-clockwise one). FreeImage's positive angles turn
// counter-clockwise.
struct Upright {
  double angle;  // first the turn,
  bool flipHorizontal;
  bool flipVertical;  // then the flips
};

Upright uprightFor(int orientation) {
  switch (orientation) {
    case 2: return {0, true, false};
    case 3: return {0, true, true};
    case 4: return {0, false, true};
    case 5: return {90, false, true};
    case 6: return {-90, false, false};
    case 7: return {-90, false, true};
    case 8: return {90, false, false};
    default: return {0, false, false};
  }
}

}  // namespace

int readExifOrientation(FIBITMAP* bitmap) {
  FITAG* tag = bitmap ? orientationTag(bitmap) : nullptr;
  if (!tag) return 0;
  const WORD value = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
  return value >= 1 && value <= 8 ? value : 0;
}

int readTiffOrientation(const uint8_t* bytes, size_t size) {
  TiffBytes tiff;
  if (!bytes || !tiff.open(const_cast<uint8_t*>(bytes), size)) return 0;  // only read here
  const size_t ifd = tiff.firstIfd();
  if (!tiff.fits(ifd, 2)) return 0;
  const size_t count = tiff.read16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    if (!tiff.fits(entry, 12)) return 0;
    if (tiff.read16(entry) != kOrientationId) continue;
    if (tiff.read16(entry + 2) != FIDT_SHORT || tiff.read32(entry + 4) != 1) return 0;
    const unsigned value = tiff.read16(entry + 8);
    return value >= 1 && value <= 8 ? int(value) : 0;
  }
  return 0;
}

FIBITMAP* turnUpright(FIBITMAP* bitmap, int orientation) {
  if (orientation <= 1 || orientation > 8) return bitmap;
  const Upright steps = uprightFor(orientation);
  if (steps.angle != 0) {
    FIBITMAP* turned = rotate(bitmap, steps.angle);
    if (!turned) return bitmap;
    bitmap = turned;
  }
  const bool flipped = (!steps.flipHorizontal || FreeImage_FlipHorizontal(bitmap)) &&
                       (!steps.flipVertical || FreeImage_FlipVertical(bitmap));
  if (!flipped) return bitmap;

  const WORD upright = 1;
  if (FITAG* tag = orientationTag(bitmap)) FreeImage_SetTagValue(tag, &upright);
  setRawOrientationToOne(bitmap);
  return bitmap;
}

FIBITMAP* applyExifOrientation(FIBITMAP* bitmap) { return turnUpright(bitmap, readExifOrientation(bitmap)); }

}  // namespace imageio
