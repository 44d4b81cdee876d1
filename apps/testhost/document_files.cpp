/*
 * Moves images between files and host documents through FreeImage. Loading detects the format,
 * converts any pixel type to float RGBA and quantises each channel into the document's colour
 * planes at the chosen depth, plus a transparency plane when the file has alpha. Saving runs the
 * other way: host samples become 0..1 values, are packed into an 8-bit or 16-bit bitmap, encoded
 * in memory and written to the path in one step. Every public function calls initialiseOnce before
 * touching FreeImage, and both directions flip rows because FreeImage stores the bottom row first.
 */
#include "document_files.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "LibraryMessages.h"
#include "atomic_file.h"

namespace testhost {
namespace {

// Lets Bitmap release a FreeImage bitmap on every return path, including the early error returns.
struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// The static local runs its initialiser once per process, so the library setup happens on the
// first load or save and never again.
void initialiseOnce() {
  static const bool done = [] {
    FreeImage_Initialise(FALSE);
    // libtiff's notes on unknown tags are not for the user; load errors are reported here.
    imageio::routeLibraryMessages();
    return true;
  }();
  (void)done;
}

// Host value of a float 0..1 at the given depth.
double hostValue(float v, int depth) {
  // 32-bit documents keep the float as is. Other depths round to the nearest step and clamp: 0.5
  // at depth 8 gives floor(127.5 + 0.5) = 128, and at depth 16 gives floor(16384 + 0.5) = 16384,
  // because 16-bit host samples run 0..32768 rather than 0..65535.
  if (depth == 32) return v;
  const double full = depth == 8 ? 255.0 : 32768.0;
  return std::clamp(std::floor(static_cast<double>(v) * full + 0.5), 0.0, full);
}

// Inverse of hostValue without rounding: host 16384 at depth 16 becomes 0.5, and host 255 at depth
// 8 becomes 1.0.
float unitValue(double v, int depth) {
  if (depth == 32) return static_cast<float>(v);
  return static_cast<float>(v / (depth == 8 ? 255.0 : 32768.0));
}

}  // namespace

bool loadDocument(const std::string& path, int depth, Document& document, std::string& error) {
  initialiseOnce();
  // The format is taken from the file's content first, and from its extension only when the
  // content is not recognised.
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    error = "not an image file this host reads: " + path;
    return false;
  }
  Bitmap source(FreeImage_Load(format, path.c_str(), 0));
  if (!source) {
    error = "cannot read the image " + path;
    return false;
  }
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(source.get());
  // Alpha is kept when FreeImage reports transparency or the pixel type itself carries an alpha
  // channel; otherwise no transparency plane is made.
  const bool alpha = FreeImage_IsTransparent(source.get()) || type == FIT_RGBA16 || type == FIT_RGBAF ||
                     (type == FIT_BITMAP && FreeImage_GetBPP(source.get()) == 32);
  // Depth 0 picks the depth from the source pixel type: 16-bit integer types give 16, float types
  // give 32, and everything else gives 8.
  if (depth == 0)
    depth = (type == FIT_RGB16 || type == FIT_RGBA16 || type == FIT_UINT16) ? 16
            : (type == FIT_RGBF || type == FIT_RGBAF || type == FIT_FLOAT)  ? 32
                                                                            : 8;
  // Converting every source type to float RGBA lets one loop fill the planes whatever the file
  // held; the values arrive as 0..1 and hostValue scales them.
  Bitmap rgba(FreeImage_ConvertToRGBAF(source.get()));
  if (!rgba) {
    error = "cannot convert the image " + path;
    return false;
  }
  const int width = static_cast<int>(FreeImage_GetWidth(rgba.get()));
  const int height = static_cast<int>(FreeImage_GetHeight(rgba.get()));
  // The document is reset only here, after every check that can fail, so a failed load leaves the
  // caller's document unchanged.
  document = Document{};
  document.width = width;
  document.height = height;
  document.depth = depth;
  document.mode = rgbMode(depth);
  for (int c = 0; c < 3; ++c) document.colour.emplace_back(depth, width, height);
  if (alpha) document.transparency.emplace(depth, width, height);
  for (int y = 0; y < height; ++y) {
    // FreeImage keeps the bottom row first.
    const auto* row = reinterpret_cast<const FIRGBAF*>(FreeImage_GetScanLine(rgba.get(), height - 1 - y));
    for (int x = 0; x < width; ++x) {
      const float values[4] = {row[x].red, row[x].green, row[x].blue, row[x].alpha};
      // Host rows run top to bottom, so host row y reads FreeImage scan line height - 1 - y.
      for (int c = 0; c < 3; ++c) document.colour[c].set(x, y, hostValue(values[c], depth));
      if (alpha) document.transparency->set(x, y, hostValue(values[3], depth));
    }
  }
  // The ICC profile is read from the source bitmap and copied byte for byte; an absent or empty
  // profile leaves iccProfile empty.
  if (FIICCPROFILE* profile = FreeImage_GetICCProfile(source.get()); profile && profile->size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(profile->data);
    document.iccProfile.assign(bytes, bytes + profile->size);
  }
  return true;
}

namespace {

bool saveBitmap(FIBITMAP* bitmap, const std::string& path, std::string& error) {
  // The output format comes from the extension alone, and that format must be able to export the
  // bitmap's pixel type, otherwise nothing is written.
  FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsWriting(format) ||
      !FreeImage_FIFSupportsExportType(format, FreeImage_GetImageType(bitmap))) {
    error = "cannot write this kind of image to " + path + " (use .png or .tif)";
    return false;
  }
  // Encoded in memory and written as a whole, so a failed save leaves the old file.
  const std::unique_ptr<FIMEMORY, decltype(&FreeImage_CloseMemory)> memory(FreeImage_OpenMemory(),
                                                                           &FreeImage_CloseMemory);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  // AcquireMemory hands out a pointer into the memory stream, which stays valid only while
  // `memory` is open; the write below happens before it closes on return.
  if (!memory || !FreeImage_SaveToMemory(format, bitmap, memory.get(), 0) ||
      !FreeImage_AcquireMemory(memory.get(), &bytes, &size)) {
    error = "cannot write " + path;
    return false;
  }
  std::string why;
  if (writeFileAtomically(path, bytes, size, why)) return true;
  error = "cannot write " + path + ": " + why;
  return false;
}

}  // namespace

bool saveColours(const Document& document, const std::string& path, std::string& error) {
  initialiseOnce();
  // Only documents with exactly three colour planes and a positive size are accepted.
  if (document.colour.size() != 3 || document.width <= 0 || document.height <= 0) {
    error = "only RGB documents are written to files";
    return false;
  }
  const bool alpha = document.transparency.has_value();
  const int width = document.width, height = document.height;
  // 8-bit documents as 8-bit files, deeper ones as 16-bit files.
  const bool eight = document.depth == 8;
  // 8-bit documents become 24- or 32-bit FIT_BITMAPs; 16- and 32-bit documents become RGB16 or
  // RGBA16.
  Bitmap bitmap(eight ? FreeImage_Allocate(width, height, alpha ? 32 : 24)
                      : FreeImage_AllocateT(alpha ? FIT_RGBA16 : FIT_RGB16, width, height));
  if (!bitmap) {
    error = "no memory for the output image";
    return false;
  }
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), height - 1 - y);
    for (int x = 0; x < width; ++x) {
      float v[4] = {0, 0, 0, 1};
      // Converting to 0..1 first lets 16-bit (0..32768) and 32-bit float samples share one 16-bit
      // path.
      for (int c = 0; c < 3; ++c) v[c] = unitValue(document.colour[c].get(x, y), document.depth);
      if (alpha) v[3] = unitValue(document.transparency->get(x, y), document.depth);
      if (eight) {
        // Pixels are 3 or 4 bytes wide; the FI_RGBA_* offsets give the byte order FreeImage uses
        // on this platform.
        BYTE* pixel = row + x * (alpha ? 4 : 3);
        pixel[FI_RGBA_RED] = static_cast<BYTE>(hostValue(v[0], 8));
        pixel[FI_RGBA_GREEN] = static_cast<BYTE>(hostValue(v[1], 8));
        pixel[FI_RGBA_BLUE] = static_cast<BYTE>(hostValue(v[2], 8));
        if (alpha) pixel[FI_RGBA_ALPHA] = static_cast<BYTE>(hostValue(v[3], 8));
      } else {
        // 16-bit output scales to the full 0..65535 range: host 16384 at depth 16 is 0.5, and
        // floor(0.5·65535 + 0.5) = 32768; a float sample above 1 clamps to 65535.
        auto* pixel = reinterpret_cast<WORD*>(row) + x * (alpha ? 4 : 3);
        for (int c = 0; c < (alpha ? 4 : 3); ++c)
          pixel[c] = static_cast<WORD>(std::clamp(std::floor(v[c] * 65535.0f + 0.5f), 0.0f, 65535.0f));
      }
    }
  }
  return saveBitmap(bitmap.get(), path, error);
}

bool savePlane(const Plane& plane, const std::string& path, std::string& error) {
  initialiseOnce();
  const bool eight = plane.depth == 8;
  Bitmap bitmap(eight ? FreeImage_Allocate(plane.width, plane.height, 8)
                      : FreeImage_AllocateT(FIT_UINT16, plane.width, plane.height));
  if (!bitmap) {
    error = "no memory for the output image";
    return false;
  }
  // A grey ramp palette makes the 8-bit file a greyscale image rather than one with an arbitrary
  // palette.
  if (eight) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  for (int y = 0; y < plane.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), plane.height - 1 - y);
    for (int x = 0; x < plane.width; ++x) {
      const float v = unitValue(plane.get(x, y), plane.depth);
      // 8-bit planes are copied sample for sample; 16- and 32-bit planes are scaled to 0..65535 as
      // in saveColours.
      if (eight)
        row[x] = static_cast<BYTE>(plane.get(x, y));
      else
        reinterpret_cast<WORD*>(row)[x] =
            static_cast<WORD>(std::clamp(std::floor(v * 65535.0f + 0.5f), 0.0f, 65535.0f));
    }
  }
  return saveBitmap(bitmap.get(), path, error);
}

}  // namespace testhost
