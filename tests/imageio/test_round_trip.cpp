// Load → engine output → save → read back: pixels, depth, profile and orientation survive.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <tiffio.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ImageHandler.h"
#include "fixtures.h"

using fixture::Bytes;
using fixture::Pixels;

namespace {

unsigned pngBitDepth(const Bytes& png) {
  lodepng::State state;
  unsigned width = 0, height = 0;
  lodepng_inspect(&width, &height, &state, png.data(), png.size());
  return state.info_png.color.bitdepth;
}

// Samples as written (RGB of the input, alpha when the input had it, else opaque).
void expectSamePixels(const Pixels& input, const Pixels& output) {
  ASSERT_EQ(output.width, input.width);
  ASSERT_EQ(output.height, input.height);
  for (int y = 0; y < input.height; ++y)
    for (int x = 0; x < input.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const unsigned expected = c < input.channels ? input.at(x, y, c) : input.maxValue();
        ASSERT_EQ(output.at(x, y, c), expected) << "pixel " << x << "," << y << " channel " << c;
      }
}

void setOrientationTag(FIBITMAP* bitmap, int orientation) {
  FITAG* tag = FreeImage_CreateTag();
  const WORD value = WORD(orientation);
  FreeImage_SetTagKey(tag, "Orientation");
  FreeImage_SetTagID(tag, 274);
  FreeImage_SetTagType(tag, FIDT_SHORT);
  FreeImage_SetTagCount(tag, 1);
  FreeImage_SetTagLength(tag, 2);
  FreeImage_SetTagValue(tag, &value);
  FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", tag);
  FreeImage_DeleteTag(tag);
}

int orientationOf(FIBITMAP* bitmap) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag)) return 0;
  return *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
}

// Checks the centre of every block of fixture::blockPicture against where orientation n puts it.
void expectBlocksAt(int orientation, const Pixels& stored, int block, const float* image, int imageWidth) {
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 3; ++bx) {
      const int x = bx * block + block / 2, y = by * block + block / 2;
      int dx = 0, dy = 0;
      fixture::orientedPosition(orientation, stored.width, stored.height, x, y, dx, dy);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(image[(size_t(dy) * imageWidth + dx) * 3 + c], stored.at(x, y, c) / 255.0f, 0.12f)
            << "block " << bx << "," << by << " channel " << c;
    }
}

}  // namespace

// --- PNG: 8 and 16 bit, with and without alpha, with a profile ---

struct PngCase {
  int bits;
  int channels;
};

class PngRoundTrip : public testing::TestWithParam<PngCase> {};

TEST_P(PngRoundTrip, SamePixelsDepthAndProfileBack) {
  const PngCase c = GetParam();
  const bool alpha = c.channels == 4;
  const Pixels input = fixture::randomPixels(13, 7, c.channels, c.bits, unsigned(100 + c.bits + c.channels));
  const Bytes profile = fixture::displayP3Profile();
  fixture::TempDir dir;
  fixture::writeFile(dir.file("in.png"), fixture::encodePng(input, profile));

  // The engine's main image is RGB; the RGBA loader is the one that keeps alpha.
  ImageHandler handler;
  const fixture::LoadResult loaded =
      alpha ? fixture::loadBatch(handler, dir.file("in.png"), 1e6f) : fixture::loadMain(handler, dir.file("in.png"));
  ASSERT_TRUE(loaded.ok) << handler.GetLoadError();
  std::string error;
  ASSERT_TRUE(fixture::saveImage(handler, dir.file("out.png"), alpha, error)) << error;

  const Bytes output = fixture::readFile(dir.file("out.png"));
  EXPECT_EQ(pngBitDepth(output), unsigned(c.bits));
  expectSamePixels(input, fixture::decodePng(output, 4, c.bits));
  EXPECT_EQ(fixture::pngProfileByLodepng(output), profile);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "out.png"}));
}

INSTANTIATE_TEST_SUITE_P(DepthsAndAlpha, PngRoundTrip,
                         testing::Values(PngCase{8, 3}, PngCase{8, 4}, PngCase{16, 3}, PngCase{16, 4}),
                         [](const testing::TestParamInfo<PngCase>& info) {
                           return std::to_string(info.param.bits) + (info.param.channels == 4 ? "bitRGBA" : "bitRGB");
                         });

// A main image's float rows are handed over band by band as they are made, each band once,
// starting at a multiple of the band height asked for and already final; band 0 hands over
// nothing, and the thumbnail loader never asks.
TEST(ConvertedRows, MainImageRowsComeInBandsAlreadyFinal) {
  for (const int bits : {8, 16}) {
    for (const int band : {0, 1, 5, 64}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, band " << band);
      fixture::TempDir dir;
      fixture::writeFile(dir.file("in.png"), fixture::encodePng(fixture::randomPixels(13, 37, 3, bits, 5u)));
      ImageHandler handler;
      std::mutex mutex;
      std::map<int, std::pair<int, std::vector<float>>> handed;  // by first row: end row, rows as handed
      int asked = 0;
      handler.conversionBand = [&] { return ++asked, band; };
      handler.rowsConverted = [&](image_template<float> image, int rowBegin, int rowEnd) {
        const std::lock_guard<std::mutex> lock(mutex);
        const float* rows = image.data + size_t(rowBegin) * image.width * 3;
        EXPECT_TRUE(handed
                        .emplace(rowBegin,
                                 std::make_pair(rowEnd, std::vector<float>(
                                                            rows, rows + size_t(rowEnd - rowBegin) * image.width * 3)))
                        .second);
      };
      ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok) << handler.GetLoadError();
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(handed.size(), band == 0 ? 0u : size_t((37 + band - 1) / band));
      for (const auto& [rowBegin, what] : handed) {
        EXPECT_EQ(rowBegin % band, 0);
        EXPECT_EQ(what.first, std::min(rowBegin + band, 37));
        const float* final = handler.image.data + size_t(rowBegin) * 13 * 3;
        EXPECT_TRUE(std::equal(what.second.begin(), what.second.end(), final)) << "rows from " << rowBegin;
      }
      ImageHandler thumbnails;
      thumbnails.conversionBand = [&] { return ADD_FAILURE() << "asked for a thumbnail", band; };
      ASSERT_TRUE(fixture::loadBatch(thumbnails, dir.file("in.png"), 1e6f).ok);
    }
  }
}

// --- TIFF: always 16 bits, LZW, RGB or RGBA ---

TEST(TiffRoundTrip, SixteenBitLzwWithProfile) {
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const bool alpha = channels == 4;
    const Pixels input = fixture::randomPixels(9, 6, channels, 16, unsigned(channels));
    const Bytes profile = fixture::displayP3Profile();
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.png"), fixture::encodePng(input, profile));
    ImageHandler handler;
    ASSERT_TRUE(
        (alpha ? fixture::loadBatch(handler, dir.file("in.png"), 1e6f) : fixture::loadMain(handler, dir.file("in.png")))
            .ok);
    std::string error;
    ASSERT_TRUE(fixture::saveImage(handler, dir.file("out.tif"), alpha, error)) << error;

    TIFF* tiff = TIFFOpen(dir.file("out.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint16_t compression = 0, bits = 0, samples = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(compression, COMPRESSION_LZW);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(samples, channels);
    uint32_t profileSize = 0;
    const uint8_t* profileData = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profileSize, &profileData));
    EXPECT_EQ(Bytes(profileData, profileData + profileSize), profile);
    std::vector<uint16_t> line(size_t(TIFFScanlineSize(tiff)) / 2);
    Pixels output{input.width, input.height, 4, 16, {}};
    for (int y = 0; y < input.height; ++y) {
      ASSERT_EQ(TIFFReadScanline(tiff, line.data(), uint32_t(y)), 1);
      for (int x = 0; x < input.width; ++x)
        for (int c = 0; c < 4; ++c) output.samples.push_back(c < channels ? line[size_t(x) * channels + c] : 65535);
    }
    TIFFClose(tiff);
    expectSamePixels(input, output);

    // Reading it back prints none of libtiff's tag chatter.
    ImageHandler reader;
    testing::internal::CaptureStderr();
    const bool reloaded = fixture::loadMain(reader, dir.file("out.tif")).ok;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reloaded) << reader.GetLoadError();
    EXPECT_EQ(reader.sourceInfo.bitsPerChannel, 16);
    EXPECT_EQ(reader.iccLength, profile.size());
  }
}

// --- Orientation ---

// JPEG (EXIF block), PNG (eXIf chunk) and TIFF (tag 274) alike.
TEST(Orientation, EveryOrientationOfEveryFormatLoadsUpright) {
  const int block = 16;
  const Pixels stored = fixture::blockPicture(block);
  const Bytes jpeg = fixture::encodeJpeg(stored), png = fixture::encodePng(stored);
  const struct {
    const char* name;
    std::function<Bytes(int)> file;
  } formats[] = {
      {"in.jpg", [&](int orientation) { return fixture::withExifOrientation(jpeg, orientation); }},
      {"in.png", [&](int orientation) { return fixture::withPngExifOrientation(png, orientation); }},
      {"in.tif", [&](int orientation) { return fixture::encodeTiff(stored, orientation); }},
  };
  for (const auto& format : formats)
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(format.name) + " orientation " + std::to_string(orientation));
      fixture::TempDir dir;
      fixture::writeFile(dir.file(format.name), format.file(orientation));
      ImageHandler handler;
      int announcedWidth = 0, announcedHeight = 0;  // what the header promises, before the pixels
      handler.headerRead = [&](int width, int height) { announcedWidth = width, announcedHeight = height; };
      ASSERT_TRUE(fixture::loadMain(handler, dir.file(format.name)).ok) << handler.GetLoadError();
      const bool turned = orientation >= 5;
      EXPECT_EQ(handler.image.width, turned ? stored.height : stored.width);
      EXPECT_EQ(handler.image.height, turned ? stored.width : stored.height);
      EXPECT_EQ(announcedWidth, handler.image.width);
      EXPECT_EQ(announcedHeight, handler.image.height);
      expectBlocksAt(orientation, stored, block, handler.image.data, handler.image.width);
    }
}

TEST(JpegOrientation, SavedPhotoIsTurnedAndTaggedOne) {
  const int block = 16;
  const Pixels stored = fixture::blockPicture(block);
  const Bytes profile = fixture::srgbProfile();
  fixture::TempDir dir;
  fixture::writeFile(dir.file("in.jpg"), fixture::withExifOrientation(fixture::encodeJpeg(stored, profile), 6));
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.jpg")).ok) << handler.GetLoadError();
  EXPECT_EQ(handler.iccLength, profile.size());  // FreeImage's own EXIF turn would have lost it
  std::string error;
  ASSERT_TRUE(fixture::saveImage(handler, dir.file("out.jpg"), false, error)) << error;

  // Read without any EXIF handling: the stored pixels themselves must be upright.
  FIBITMAP* output = FreeImage_Load(FIF_JPEG, dir.file("out.jpg").c_str(), 0);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(orientationOf(output), 1);
  ASSERT_EQ(int(FreeImage_GetWidth(output)), stored.height);
  ASSERT_EQ(int(FreeImage_GetHeight(output)), stored.width);
  EXPECT_EQ(FreeImage_GetICCProfile(output)->size, long(profile.size()));
  FIBITMAP* floats = FreeImage_ConvertToRGBF(output);
  std::vector<float> topDown;
  for (int y = int(FreeImage_GetHeight(floats)) - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const float*>(FreeImage_GetScanLine(floats, y));
    topDown.insert(topDown.end(), line, line + FreeImage_GetWidth(floats) * 3);
  }
  expectBlocksAt(6, stored, block, topDown.data(), stored.height);
  FreeImage_Unload(floats);
  FreeImage_Unload(output);

  // Loading the result again must not turn it a second time.
  ImageHandler again;
  ASSERT_TRUE(fixture::loadMain(again, dir.file("out.jpg")).ok);
  EXPECT_EQ(again.image.width, stored.height);
}

// A source whose metadata carries an orientation (TIFF and the like are not turned on load)
// gets its output turned at save; PNG output makes the check exact.
TEST(SaveImageICC, TurnsTheOutputByTheSourceOrientation) {
  const Pixels stored = fixture::randomPixels(5, 3, 3, 8, 77);
  for (int orientation = 0; orientation <= 8; ++orientation) {  // 0: no tag at all
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.png"), fixture::encodePng(stored));
    ImageHandler handler;
    ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok);
    if (orientation > 0) setOrientationTag(handler.sourceBitmap, orientation);
    std::string error;
    ASSERT_TRUE(fixture::saveImage(handler, dir.file("out.png"), false, error)) << error;

    const Pixels output = fixture::decodePng(fixture::readFile(dir.file("out.png")), 3, 8);
    const bool turned = orientation >= 5;
    ASSERT_EQ(output.width, turned ? stored.height : stored.width);
    ASSERT_EQ(output.height, turned ? stored.width : stored.height);
    for (int y = 0; y < stored.height; ++y)
      for (int x = 0; x < stored.width; ++x) {
        int dx = 0, dy = 0;
        fixture::orientedPosition(orientation, stored.width, stored.height, x, y, dx, dy);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(output.at(dx, dy, c), stored.at(x, y, c)) << x << "," << y;
      }
  }
}
