// EXIF orientation of FreeImage bitmaps: reading the tag and turning the pixels upright.
#pragma once

#include <cstddef>
#include <cstdint>

struct FIBITMAP;

namespace imageio {

// The EXIF-main "Orientation" tag (id 274) of the bitmap: 1..8, or 0 when it is missing or
// malformed.
int readExifOrientation(FIBITMAP* bitmap);

// Whether turning a photo of this orientation upright swaps its width and height (5 to 8).
inline bool orientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The orientation tag (274) of the first image directory of a TIFF structure: a TIFF file, or
// a PNG's eXIf chunk. 1..8, or 0 when it is missing or malformed.
int readTiffOrientation(const uint8_t* tiff, size_t size);

// Turns the pixels upright for the given orientation (as applyExifOrientation does) and, when
// the bitmap carries an orientation tag, sets it to 1. Orientation 0 or 1 changes nothing.
FIBITMAP* turnUpright(FIBITMAP* bitmap, int orientation);

// Transforms the pixels so that they show upright without the tag, then records orientation 1
// both in the EXIF-main tag and in the raw EXIF block that the JPEG writer copies verbatim.
// Returns the upright bitmap; when a rotation made a new one, the old one is unloaded (its
// metadata and ICC profile move to the new one). When the transform fails for lack of memory
// the bitmap comes back untouched, tag included, so viewers still turn it correctly.
FIBITMAP* applyExifOrientation(FIBITMAP* bitmap);

}  // namespace imageio
