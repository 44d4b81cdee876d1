// Loading: thumbnails, which embedded profiles are kept, and files that must fail cleanly.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include "ImageHandler.h"
#include "PngChunks.h"
#include "fixtures.h"

using fixture::Bytes;

namespace {

Bytes pngWithProfileBytes(const Bytes& profile) {
  Bytes png = fixture::encodePng(fixture::randomPixels(5, 4, 3, 8, 7));
  EXPECT_TRUE(imageio::setPngIccProfile(png, profile.data(), profile.size()));
  return png;
}

// A 1×1 PNG whose IHDR claims zero rows (with a correct CRC, so only the size is wrong).
Bytes pngWithZeroRows() {
  Bytes png = fixture::encodePng(fixture::randomPixels(1, 1, 3, 8, 1));
  uint8_t* ihdr = png.data() + 8;
  std::fill(ihdr + 12, ihdr + 16, 0);  // height field
  const unsigned crc = lodepng_crc32(ihdr + 4, 17);
  for (int i = 0; i < 4; ++i) ihdr[21 + i] = uint8_t(crc >> (24 - 8 * i));
  return png;
}

// A tEXt chunk before IEND whose length field says 1.1 GB (libpng would allocate that much
// before noticing the file is 100 bytes long).
Bytes pngWithHugeChunk(const Bytes& png) {
  Bytes out(png.begin(), png.end() - 12);
  const uint8_t header[] = {0x45, 0, 0, 0, 't', 'E', 'X', 't'};
  out.insert(out.end(), std::begin(header), std::end(header));
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

// A 24-bit BMP of grey pixels; a negative height stores the rows top-down.
Bytes bmpFile(int32_t width, int32_t height) {
  const uint32_t pixels = (uint32_t(width) * 3 + 3) / 4 * 4 * uint32_t(std::abs(height));
  Bytes bmp(54 + pixels, 0x80);
  const auto put = [&bmp](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bmp[at + size_t(i)] = uint8_t(value >> (8 * i));
  };
  bmp[0] = 'B', bmp[1] = 'M';
  put(2, 54 + pixels), put(6, 0), put(10, 54), put(14, 40), put(18, uint32_t(width)), put(22, uint32_t(height));
  put(26, 1 | 24 << 16), put(30, 0), put(34, pixels), put(38, 2835), put(42, 2835), put(46, 0), put(50, 0);
  return bmp;
}

}  // namespace

TEST(LoadMainImage, PixelsArePlainFloatRGBTopRowFirst) {
  fixture::TempDir dir;
  const fixture::Pixels pixels = fixture::randomPixels(7, 5, 4, 8, 42);  // odd sizes, alpha dropped
  fixture::writeFile(dir.file("in.png"), fixture::encodePng(pixels));
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok) << handler.GetLoadError();
  ASSERT_EQ(handler.image.width, 7);
  ASSERT_EQ(handler.image.height, 5);
  ASSERT_EQ(handler.image.numChannels, 3);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_FLOAT_EQ(handler.image.data[(y * 7 + x) * 3 + c], pixels.at(x, y, c) / 255.0f) << x << "," << y;
  EXPECT_EQ(handler.path, dir.file("in.png"));
  EXPECT_NE(handler.sourceBitmap, nullptr);
  EXPECT_EQ(handler.sourceInfo.channels, 4);
  EXPECT_EQ(handler.sourceInfo.bitsPerChannel, 8);
}

// 8- and 16-bit RGB(A) files are turned into floats without FreeImage's float bitmap: the
// values must be the ones its conversion gives, bit for bit.
TEST(LoadMainImage, FloatsEqualFreeImagesConversion) {
  const int layouts[][2] = {{3, 8}, {4, 8}, {3, 16}, {4, 16}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(testing::Message() << layout[0] << " channels, " << layout[1] << " bits");
    const Bytes png = fixture::encodePng(fixture::randomPixels(13, 6, layout[0], layout[1], 5 + layout[1]));
    ImageHandler handler;
    bool errorFlag = false;
    std::string errorTitle;
    ASSERT_TRUE(handler.loadMainImageFromMemory(png.data(), png.size(), "in.png", errorFlag, errorTitle));
    FIMEMORY* memory = FreeImage_OpenMemory(const_cast<uint8_t*>(png.data()), DWORD(png.size()));
    FIBITMAP* decoded = FreeImage_LoadFromMemory(FIF_PNG, memory);
    FIBITMAP* floats = FreeImage_ConvertToRGBF(decoded);
    ASSERT_NE(floats, nullptr);
    for (int y = 0; y < 6; ++y) {
      const float* want = reinterpret_cast<const float*>(FreeImage_GetScanLine(floats, 5 - y));
      for (int e = 0; e < 13 * 3; ++e) ASSERT_EQ(handler.image.data[y * 13 * 3 + e], want[e]) << y << " " << e;
    }
    FreeImage_Unload(floats);
    FreeImage_Unload(decoded);
    FreeImage_CloseMemory(memory);
  }
}

TEST(LoadMainImage, OnePixelImageLoads) {
  fixture::TempDir dir;
  fixture::writeFile(dir.file("dot.png"), fixture::encodePng(fixture::randomPixels(1, 1, 3, 16, 3)));
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadMain(handler, dir.file("dot.png")).ok) << handler.GetLoadError();
  EXPECT_EQ(handler.image.width, 1);
  EXPECT_EQ(handler.image.height, 1);
}

// The main image keeps an embedded profile only when it is whole (its header's size field
// matches) and describes RGB pixels.
TEST(LoadMainImage, KeepsOnlyWholeRGBProfiles) {
  const Bytes p3 = fixture::displayP3Profile();
  Bytes wrongSizeField = p3;
  wrongSizeField[3] ^= 0x01;
  Bytes garbage(300, 0x5a);
  garbage[0] = 0, garbage[1] = 0, garbage[2] = 0x01, garbage[3] = 0x2c;  // size field says 300
  const struct {
    const char* name;
    Bytes profile;
    bool kept;
  } cases[] = {
      {"Display P3", p3, true},           {"size field disagrees", wrongSizeField, false},
      {"3 bytes", Bytes{1, 2, 3}, false}, {"grey profile", fixture::grayProfile(), false},
      {"not a profile", garbage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.png"), pngWithProfileBytes(c.profile));
    ImageHandler handler;
    const fixture::LoadResult result = fixture::loadMain(handler, dir.file("in.png"));
    ASSERT_TRUE(result.ok) << handler.GetLoadError();
    EXPECT_FALSE(result.errorFlag);
    EXPECT_EQ(handler.image.width, 5);
    if (c.kept) {
      ASSERT_EQ(handler.iccLength, c.profile.size());
      EXPECT_TRUE(std::equal(c.profile.begin(), c.profile.end(), handler.iccData.get()));
    } else {
      EXPECT_EQ(handler.iccLength, 0u);
      EXPECT_EQ(handler.iccData, nullptr);
    }
  }
}

TEST(LoadMainImage, BadFilesFailCleanlyAndKeepThePreviousImage) {
  fixture::TempDir dir;
  const Bytes goodPng = fixture::encodePng(fixture::randomPixels(6, 4, 3, 8, 5), fixture::srgbProfile());
  const Bytes jpeg = fixture::encodeJpeg(fixture::randomPixels(64, 64, 3, 8, 6));
  const Bytes bmp = bmpFile(7, 5);
  const Bytes tiff = fixture::encodeTiff(fixture::randomPixels(40, 40, 3, 8, 8));
  fixture::writeFile(dir.file("good.png"), goodPng);

  const struct {
    const char* name;
    Bytes bytes;  // written to the file unless it stands for a missing file
    const char* fileName;
    const char* reason;
  } cases[] = {
      {"missing file", {}, nullptr, "No such file"},
      {"zero-byte file", {}, "empty.png", "empty"},
      {"text named .png", {'h', 'e', 'l', 'l', 'o', '\n'}, "text.png", "Cannot decode the PNG file"},
      {"text named .txt", {'h', 'e', 'l', 'l', 'o', '\n'}, "text.txt", "Unknown image format"},
      {"truncated PNG", Bytes(goodPng.begin(), goodPng.begin() + goodPng.size() / 2), "cut.png", "PNG"},
      {"truncated JPEG", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), "cut.jpg", "incomplete"},
      {"truncated BMP", Bytes(bmp.begin(), bmp.end() - 1), "cut.bmp", "BMP file is incomplete"},
      {"truncated TIFF", Bytes(tiff.begin(), tiff.begin() + tiff.size() / 2), "cut.tif", "TIFF file is damaged"},
      {"PNG with zero rows", pngWithZeroRows(), "flat.png", "PNG"},
      {"PNG chunk claiming 1 GB", pngWithHugeChunk(goodPng), "huge.png", "runs past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageHandler handler;
    ASSERT_TRUE(fixture::loadMain(handler, dir.file("good.png")).ok);
    const float* pixelsBefore = handler.image.data;
    const std::string path = dir.file(c.fileName ? c.fileName : "absent.png");
    if (c.fileName) fixture::writeFile(path, c.bytes);

    const fixture::LoadResult result = fixture::loadMain(handler, path);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.errorFlag);  // not a memory problem: the caller words the message
    EXPECT_NE(handler.GetLoadError().find(c.reason), std::string::npos) << handler.GetLoadError();
    EXPECT_EQ(handler.sourceBitmap, nullptr);
    EXPECT_EQ(handler.image.data, pixelsBefore);
    EXPECT_EQ(handler.image.width, 6);
    EXPECT_EQ(handler.iccLength, fixture::srgbProfile().size());
  }
  EXPECT_EQ(fixture::readFile(dir.file("good.png")), goodPng);
  // Whole, bottom-up or top-down, a BMP loads.
  for (const Bytes& whole : {bmp, bmpFile(7, -5)}) {
    fixture::writeFile(dir.file("whole.bmp"), whole);
    ImageHandler handler;
    ASSERT_TRUE(fixture::loadMain(handler, dir.file("whole.bmp")).ok) << handler.GetLoadError();
    EXPECT_EQ(handler.image.height, 5);
  }
}

// FreeImage itself would read far past such a block; the photo loads without its EXIF.
TEST(LoadMainImage, JpegWithDamagedExifLoadsWithoutIt) {
  const fixture::Pixels picture = fixture::blockPicture(8);
  Bytes damaged = fixture::withExifOrientation(fixture::encodeJpeg(picture), 6);
  damaged[20] = 0xC8, damaged[21] = 0x14;  // IFD0 claims 51220 entries in a 32-byte block
  Bytes strayByte = damaged;               // libjpeg skips junk before a marker, so must we
  strayByte.insert(strayByte.begin() + 2, 0x1b);
  Bytes unknownMarker = damaged;  // ... and, under FreeImage, unknown markers too
  const uint8_t marker[] = {0xFF, 0x39, 0x02, 0xFF};
  unknownMarker.insert(unknownMarker.begin() + 2, std::begin(marker), std::end(marker));
  for (const Bytes& jpeg : {damaged, strayByte, unknownMarker}) {
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.jpg"), jpeg);
    ImageHandler handler;
    ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.jpg")).ok) << handler.GetLoadError();
    EXPECT_EQ(handler.image.width, picture.width);  // orientation unknown: not turned
    EXPECT_EQ(handler.image.height, picture.height);
  }
}

// A tiny file that declares a huge image is refused from its header, with the size this machine
// can take, instead of decoding gigabytes first. What counts is the run the photo is loaded for:
// a windowless one keeps no full-size network answer, and its output's depth matters. A size
// that passes fails later, on the missing pixels, with another message.
TEST(LoadMainImage, ADeclaredSizeBeyondTheMemoryIsRefusedBeforeDecoding) {
  const auto declaring = [](uint32_t width, uint32_t height) {
    Bytes png = fixture::encodePng(fixture::randomPixels(1, 1, 3, 8, 3));
    for (int i = 0; i < 4; ++i) {  // IHDR width and height, big-endian, then its CRC again
      png[16 + size_t(i)] = uint8_t(width >> (24 - 8 * i));
      png[20 + size_t(i)] = uint8_t(height >> (24 - 8 * i));
    }
    const unsigned crc = lodepng_crc32(&png[12], 17);
    for (int i = 0; i < 4; ++i) png[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    return png;
  };
  const struct {
    uint32_t width, height;
    bool windowless;
    const char* output;
    const char* refusal;  // a part of the message, or null when the size passes
  } cases[] = {
      {60000, 60000, false, "", "2048 MB of memory are available, enough for about 32 megapixels"},
      {60000, 60000, true, "out.png", "enough for about 53 megapixels"},
      {8000, 6000, false, "out.png", "needs about 2755 MB to mask"},  // 49 bytes a pixel
      {8000, 6000, true, "out.png", nullptr},                         // 30: 8-bit output
      {8000, 6000, true, "out.tif", nullptr},                         // 30: TIFF keeps the 8 bits
      {8000, 6000, true, "", "needs about 2617 MB"},                  // not named: the deepest
  };
  fixture::TempDir dir;
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    SCOPED_TRACE(size + (c.windowless ? " windowless " : " editor ") + c.output);
    fixture::writeFile(dir.file("declared.png"), declaring(c.width, c.height));
    setenv("LUMADERMIX_MEMORY_LIMIT_MB", "2048", 1);
    ImageHandler handler;
    handler.maskingPlan = {c.windowless, c.output};
    EXPECT_FALSE(fixture::loadMain(handler, dir.file("declared.png")).ok);
    unsetenv("LUMADERMIX_MEMORY_LIMIT_MB");
    const std::string& why = handler.GetLoadError();
    if (!c.refusal) {
      EXPECT_EQ(why.find("to mask"), std::string::npos) << why;
      continue;
    }
    EXPECT_NE(why.find(size + " pixels"), std::string::npos) << why;
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  }
}

// A sparse file claims its size in a few blocks on disk; it is refused by that size before it
// is read (a 300 MB read into a 64 MB budget would be the fault).
TEST(LoadMainImage, AFileLargerThanTheMemoryIsRefusedBeforeItIsRead) {
  fixture::TempDir dir;
  const std::string path = dir.file("sparse.png");
  Bytes start = fixture::encodePng(fixture::randomPixels(4, 4, 3, 8, 2));
  start.resize(100);
  fixture::writeFile(path, start);
  ASSERT_EQ(::truncate(path.c_str(), 300l << 20), 0);
  setenv("LUMADERMIX_MEMORY_LIMIT_MB", "64", 1);
  ImageHandler handler;
  EXPECT_FALSE(fixture::loadMain(handler, path).ok);
  unsetenv("LUMADERMIX_MEMORY_LIMIT_MB");
  EXPECT_NE(handler.GetLoadError().find("The file is too large (300 MB; files up to 64 MB"), std::string::npos)
      << handler.GetLoadError();
}

TEST(LoadMainImage, FolderIsNotAnImage) {
  fixture::TempDir dir;
  ImageHandler handler;
  EXPECT_FALSE(fixture::loadMain(handler, dir.path).ok);
  EXPECT_NE(handler.GetLoadError().find("not a regular file"), std::string::npos);
}

TEST(LoadBatchImage, ScalesDownToTheTargetHeightOnly) {
  const struct {
    int width, height;
    float target;
    int expectWidth, expectHeight;
  } cases[] = {
      {40, 20, 10, 20, 10},   // halved
      {40, 20, 20, 40, 20},   // at the height: unchanged
      {40, 20, 200, 40, 20},  // never enlarged
      {3, 300, 200, 2, 200},  // width in proportion, truncated
      {1, 300, 200, 1, 200},  // at least one pixel wide
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.target));
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.png"), fixture::encodePng(fixture::randomPixels(c.width, c.height, 3, 8, 9)));
    ImageHandler handler;
    const fixture::LoadResult result = fixture::loadBatch(handler, dir.file("in.png"), c.target);
    ASSERT_TRUE(result.ok) << handler.GetLoadError();
    EXPECT_EQ(handler.image.width, c.expectWidth);
    EXPECT_EQ(handler.image.height, c.expectHeight);
    ASSERT_EQ(handler.image.numChannels, 4);
    for (size_t i = 0; i < handler.image.elementCount(); i += 4) ASSERT_EQ(handler.image.data[i + 3], 1.0f);
  }
}

// A large JPEG's list thumbnail comes from the decoder's reduced-scale decode: the same size as
// from the whole photo, upright, and close to the whole photo reduced the same way.
TEST(LoadBatchImage, LargeJpegThumbnailMatchesTheWholePhotosReduced) {
  const fixture::Pixels picture = fixture::blockPicture(400);  // 1200 x 800
  const Bytes jpeg = fixture::encodeJpeg(picture);
  for (int orientation : {1, 6}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    fixture::TempDir dir;
    fixture::writeFile(dir.file("in.jpg"), fixture::withExifOrientation(jpeg, orientation));
    ImageHandler whole, thumbnail;
    ASSERT_TRUE(fixture::loadBatch(whole, dir.file("in.jpg"), 1e6f).ok) << whole.GetLoadError();
    ASSERT_TRUE(fixture::loadBatch(thumbnail, dir.file("in.jpg"), 120).ok) << thumbnail.GetLoadError();
    // 120 rows: more than the decoder's 1/8 scale gives (100), so it decodes at 1/4.
    const int width = orientation == 6 ? 80 : 180;
    ASSERT_EQ(thumbnail.image.width, width);
    ASSERT_EQ(thumbnail.image.height, 120);
    // The reference: the whole photo reduced by a box filter; the centres of the blocks compared.
    FIBITMAP* full = FreeImage_AllocateT(FIT_RGBAF, whole.image.width, whole.image.height);
    for (int y = 0; y < whole.image.height; ++y)
      std::copy_n(whole.image.data + size_t(y) * whole.image.width * 4, size_t(whole.image.width) * 4,
                  reinterpret_cast<float*>(FreeImage_GetScanLine(full, whole.image.height - 1 - y)));
    FIBITMAP* reduced = FreeImage_Rescale(full, width, 120, FILTER_BOX);
    ASSERT_NE(reduced, nullptr);
    const int columns = orientation == 6 ? 2 : 3, rows = 6 / columns;  // the blocks, upright
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < columns; ++i)
        for (int c = 0; c < 3; ++c) {
          const int x = (2 * i + 1) * width / (2 * columns), y = (2 * j + 1) * 120 / (2 * rows);
          const float want = reinterpret_cast<const float*>(FreeImage_GetScanLine(reduced, 119 - y))[x * 4 + c];
          ASSERT_NEAR(thumbnail.image.data[(size_t(y) * width + x) * 4 + c], want, 0.03f) << x << "," << y;
        }
    FreeImage_Unload(reduced);
    FreeImage_Unload(full);
  }
}

TEST(LoadBatchImage, KeepsAlphaAndProfile) {
  fixture::TempDir dir;
  const fixture::Pixels pixels = fixture::randomPixels(4, 3, 4, 16, 11);
  const Bytes profile = fixture::displayP3Profile();
  fixture::writeFile(dir.file("in.png"), fixture::encodePng(pixels, profile));
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadBatch(handler, dir.file("in.png"), 200).ok) << handler.GetLoadError();
  EXPECT_FLOAT_EQ(handler.image.data[3], pixels.at(0, 0, 3) / 65535.0f);
  EXPECT_EQ(handler.iccLength, profile.size());
}

TEST(LoadBatchImage, UnreadableFileGivesNoThumbnail) {
  fixture::TempDir dir;
  fixture::writeFile(dir.file("text.png"), {'n', 'o'});
  ImageHandler handler;
  const fixture::LoadResult result = fixture::loadBatch(handler, dir.file("text.png"), 200);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(handler.image.data, nullptr);
  EXPECT_EQ(handler.sourceBitmap, nullptr);
}

TEST(ClearImageData, EmptiesTheHandler) {
  fixture::TempDir dir;
  fixture::writeFile(dir.file("in.png"),
                     fixture::encodePng(fixture::randomPixels(3, 3, 3, 8, 2), fixture::srgbProfile()));
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok);
  handler.outputPixels = std::make_unique<float[]>(3 * 3 * 4);
  handler.ClearImageData();
  EXPECT_EQ(handler.image.data, nullptr);
  EXPECT_EQ(handler.image.width, 0);
  EXPECT_EQ(handler.image.height, 0);
  EXPECT_EQ(handler.image.numChannels, 0);
  EXPECT_EQ(handler.sourceBitmap, nullptr);
  EXPECT_EQ(handler.iccData, nullptr);
  EXPECT_EQ(handler.iccLength, 0u);
  EXPECT_FALSE(handler.iccChanged);
  EXPECT_EQ(handler.outputPixels, nullptr);
}
