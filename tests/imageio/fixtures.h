// Test fixtures for image files, all made on the spot: seeded random pixels, PNG files written
// with lodepng, JPEG files written with FreeImage, ICC profiles made with Little CMS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ImageHandler;

namespace fixture {

using Bytes = std::vector<uint8_t>;

// A fresh folder under TMPDIR, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::vector<std::string> entries() const;  // names in the folder, sorted
  std::string path;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// ICC profiles (whole files, as embedded in images).
Bytes srgbProfile();
Bytes displayP3Profile();  // P3 primaries, D65, sRGB transfer curve
Bytes grayProfile();

// Samples in file order (row 0 first, interleaved), each 0 .. 2^bits − 1.
struct Pixels {
  int width = 0, height = 0, channels = 0, bits = 8;
  std::vector<uint16_t> samples;
  unsigned maxValue() const { return (1u << bits) - 1; }
  uint16_t at(int x, int y, int c) const { return samples[(size_t(y) * width + x) * channels + c]; }
};
Pixels randomPixels(int width, int height, int channels, int bits, unsigned seed);

// RGB (3) or RGBA (4) PNG at the pixels' depth, with an iCCP chunk when profile is not empty.
Bytes encodePng(const Pixels& pixels, const Bytes& profile = {});
// Decodes with lodepng into the given channels (3 or 4) and depth.
Pixels decodePng(const Bytes& png, int channels, int bits);
// The profile lodepng's own decoder finds in the file.
Bytes pngProfileByLodepng(const Bytes& png);

// An 8-bit RGB JPEG (FreeImage, superb quality) of the pixels, optionally with an ICC profile.
Bytes encodeJpeg(const Pixels& pixels, const Bytes& profile = {});
// The JPEG with an EXIF block (APP1) holding only the orientation tag, inserted after SOI.
Bytes withExifOrientation(const Bytes& jpeg, int orientation);

// The PNG with an eXIf chunk after IHDR holding only the orientation tag.
Bytes withPngExifOrientation(const Bytes& png, int orientation);

// An uncompressed 8-bit RGB TIFF, its directory before its pixels, with orientation tag 274
// unless orientation is 0.
Bytes encodeTiff(const Pixels& pixels, int orientation = 0);

// A picture of 3 × 2 flat blocks of `block` pixels, each a clearly different colour, so that
// every turn and flip of it is recognisable even after JPEG compression.
Pixels blockPicture(int block);

// Where stored pixel (x, y) of a width × height image shows once EXIF orientation n is
// applied, from the tag's definition (which stored edge becomes the visual top and left).
void orientedPosition(int orientation, int width, int height, int x, int y, int& outX, int& outY);

// --- Driving the handler as the engine does ---

struct LoadResult {
  bool ok = false;
  bool errorFlag = false;
  std::string errorTitle;
};
LoadResult loadMain(ImageHandler& handler, const std::string& path);
LoadResult loadBatch(ImageHandler& handler, const std::string& path, float targetHeight);

// Hands the loaded image back as the engine's RGBA output (alpha 1 for an RGB image) and
// saves it to path: PrepareDataForSaving, SaveImageICC, WriteOutputFile.
bool saveImage(ImageHandler& handler, const std::string& path, bool withAlpha, std::string& errorText);

}  // namespace fixture
