// The output side: float → file codes, and writes that fail without leaving anything behind.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lodepng.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <csignal>
#include <limits>
#include <random>
#include <set>

#include "ImageHandler.h"
#include "PngChunks.h"
#include "fixtures.h"

using fixture::Bytes;

namespace {

// A handler holding a two-row engine result: the top row holds the values (all four channels
// alike), the bottom row 2.0 everywhere.
void giveOutput(ImageHandler& handler, const std::vector<float>& values) {
  const int width = int(values.size());
  ASSERT_TRUE(handler.image.allocate(width, 2, 3));
  handler.outputPixels = std::make_unique<float[]>(size_t(width) * 2 * 4);
  for (int x = 0; x < width; ++x)
    for (int c = 0; c < 4; ++c) {
      handler.outputPixels[size_t(x) * 4 + c] = values[size_t(x)];
      handler.outputPixels[(size_t(width) + x) * 4 + c] = 2.0f;
    }
}

}  // namespace

TEST(PrepareDataForSaving, NeedsOutputPixels) {
  ImageHandler handler;
  EXPECT_FALSE(handler.PrepareDataForSaving("out.png", true));
  EXPECT_EQ(handler.outputBitmap, nullptr);
}

// Values are rounded to the nearest code and clamped (NaN as 0); the top image row ends up in
// the last scan line, FreeImage's top.
TEST(PrepareDataForSaving, RoundsClampsAndFlipsRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {-0.5f, nan, 0.0f, 3 / 255.0f, 0.5f, 1.0f, 1.5f, inf};
  const unsigned codes8[] = {0, 0, 0, 3, 128, 255, 255, 255};
  const unsigned codes16[] = {0, 0, 0, 771, 32768, 65535, 65535, 65535};
  // The output keeps the source's depth (0: pixels of unknown depth, from a host); a grey
  // output is one channel of that depth.
  const struct {
    const char* name;
    bool withAlpha;
    int sourceBits;
    bool grey;
    unsigned bpp;
    FREE_IMAGE_TYPE type;
  } cases[] = {
      {"out.png", true, 8, false, 32, FIT_BITMAP},  {"out.png", false, 8, false, 32, FIT_BITMAP},
      {"out.jpg", true, 8, false, 24, FIT_BITMAP},  {"out.png", true, 16, false, 64, FIT_RGBA16},
      {"out.tif", true, 16, false, 64, FIT_RGBA16}, {"out.tif", false, 16, false, 48, FIT_RGB16},
      {"out.tif", true, 8, false, 32, FIT_BITMAP},  {"out.tif", false, 8, false, 24, FIT_BITMAP},
      {"out.tif", true, 0, false, 64, FIT_RGBA16},  {"out.png", false, 8, true, 8, FIT_BITMAP},
      {"out.jpg", false, 16, true, 8, FIT_BITMAP},  {"out.tif", false, 16, true, 16, FIT_UINT16},
      {"out.png", false, 16, true, 16, FIT_UINT16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.withAlpha ? " with alpha" : " without alpha") + ", source bits " +
                 std::to_string(c.sourceBits) + (c.grey ? ", grey" : ""));
    ImageHandler handler;
    giveOutput(handler, values);
    handler.sourceInfo.bitsPerChannel = c.sourceBits;
    handler.greyOutput = c.grey;
    ASSERT_TRUE(handler.PrepareDataForSaving(c.name, c.withAlpha));
    FIBITMAP* bitmap = handler.outputBitmap;
    ASSERT_EQ(FreeImage_GetBPP(bitmap), c.bpp);
    ASSERT_EQ(FreeImage_GetImageType(bitmap), c.type);
    const BYTE* top = FreeImage_GetScanLine(bitmap, 1);
    const BYTE* bottom = FreeImage_GetScanLine(bitmap, 0);
    for (size_t x = 0; x < values.size(); ++x) {
      SCOPED_TRACE("value #" + std::to_string(x));
      if (c.grey) {
        ASSERT_TRUE(c.type == FIT_UINT16 || FreeImage_GetColorType(bitmap) == FIC_MINISBLACK);
        if (c.type == FIT_UINT16)
          EXPECT_EQ(reinterpret_cast<const WORD*>(top)[x], codes16[x]);
        else
          EXPECT_EQ(top[x], codes8[x]);
      } else if (c.type == FIT_BITMAP) {
        const size_t step = c.bpp / 8;
        EXPECT_EQ(top[x * step + FI_RGBA_RED], codes8[x]);
        EXPECT_EQ(top[x * step + FI_RGBA_BLUE], codes8[x]);
        if (step == 4) {
          EXPECT_EQ(top[x * step + FI_RGBA_ALPHA], c.withAlpha ? codes8[x] : 255u);
        }
        EXPECT_EQ(bottom[x * step + FI_RGBA_GREEN], 255u);
      } else {
        const auto* words = reinterpret_cast<const WORD*>(top);
        const size_t step = c.bpp / 16;
        EXPECT_EQ(words[x * step + 0], codes16[x]);
        EXPECT_EQ(words[x * step + 2], codes16[x]);
        if (step == 4) {
          EXPECT_EQ(words[x * step + 3], codes16[x]);
        }
        EXPECT_EQ(reinterpret_cast<const WORD*>(bottom)[x * step + 1], 65535u);
      }
    }
  }
}

TEST(WriteOutputFile, ReplacesAnExistingFileKeepingItsPermissions) {
  fixture::TempDir dir;
  fixture::writeFile(dir.file("in.png"), fixture::encodePng(fixture::randomPixels(8, 8, 3, 8, 1)));
  fixture::writeFile(dir.file("out.png"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(dir.file("out.png").c_str(), 0640), 0);
  ImageHandler handler;
  ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok);
  std::string error;
  ASSERT_TRUE(fixture::saveImage(handler, dir.file("out.png"), false, error)) << error;
  EXPECT_EQ(fixture::decodePng(fixture::readFile(dir.file("out.png")), 3, 8).width, 8);
  struct stat info {};
  ASSERT_EQ(stat(dir.file("out.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(handler.outputBitmap, nullptr);  // the save is over
}

TEST(WriteOutputFile, FailedWritesLeaveEveryFileAsItWas) {
  const Bytes previousOutput = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
  const struct {
    const char* name;
    const char* target;  // inside the test folder
    const char* reason;
    rlim_t fileSizeLimit;  // 0: none; else a "full disk" at this many bytes
  } cases[] = {
      {"folder missing", "no/such/folder/out.png", "No such file or directory", 0},
      {"folder read-only", "locked/out.png", "Permission denied", 0},
      {"target is a folder", "sub.png", "Is a directory", 0},
      {"disk full", "out.png", "File too large", 64},
      {"no format for the name", "out.unknownext", "cannot be written", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const Bytes source = fixture::encodePng(fixture::randomPixels(32, 32, 3, 8, 2));
    fixture::writeFile(dir.file("in.png"), source);
    fixture::writeFile(dir.file("out.png"), previousOutput);
    ASSERT_EQ(mkdir(dir.file("sub.png").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
    if (std::string(c.target).rfind("locked/", 0) == 0 && geteuid() == 0) continue;  // root writes anyway
    const std::vector<std::string> before = dir.entries();

    ImageHandler handler;
    ASSERT_TRUE(fixture::loadMain(handler, dir.file("in.png")).ok);
    std::string error;
    bool saved = false;
    if (c.fileSizeLimit > 0) {
      // RLIMIT_FSIZE makes write() fail like a full disk; SIGXFSZ would kill the test instead.
      rlimit old{};
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = c.fileSizeLimit;
      auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &small);
      saved = fixture::saveImage(handler, dir.file(c.target), false, error);
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldHandler);
    } else {
      saved = fixture::saveImage(handler, dir.file(c.target), false, error);
    }
    EXPECT_FALSE(saved);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(dir.entries(), before);  // no temporary file left over
    EXPECT_EQ(fixture::readFile(dir.file("in.png")), source);
    EXPECT_EQ(fixture::readFile(dir.file("out.png")), previousOutput);
  }
}

TEST(WriteOutputFile, NothingPreparedIsAnError) {
  ImageHandler handler;
  std::string error;
  EXPECT_FALSE(handler.WriteOutputFile("out.png", error));
  EXPECT_NE(error.find("no image was prepared"), std::string::npos);
}

// --- PNG written on every core ------------------------------------------------------------------

namespace {

struct PngChunk {
  std::string type;
  Bytes bytes;  // the whole chunk: length, type, data, CRC
};

// The file's chunks in order; the image data of consecutive IDAT chunks joined in one entry
// (its data only), since how it is cut into chunks says nothing.
std::vector<PngChunk> pngChunks(const Bytes& png) {
  std::vector<PngChunk> chunks;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length =
        (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) | png[at + 3];
    const std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
    const auto begin = png.begin() + long(at);
    if (type == "IDAT" && !chunks.empty() && chunks.back().type == "IDAT")
      chunks.back().bytes.insert(chunks.back().bytes.end(), begin + 8, begin + 8 + length);
    else if (type == "IDAT")
      chunks.push_back({type, Bytes(begin + 8, begin + 8 + length)});
    else
      chunks.push_back({type, Bytes(begin, begin + 12 + length)});
    at += 12 + size_t(length);
  }
  return chunks;
}

// Rows of four kinds, so that the encoder picks every one of its five filters somewhere: noise,
// halving runs (240, 120, 60 … per channel), a ramp across and a smooth gradient. A halving run
// under noise is where a band that starts with a wrong row above goes wrong: against a row of
// zeros the Average filter would look best, while the row is stored against the noise.
uint16_t sampleAt(int x, int y, int c, unsigned maxValue, std::mt19937& random) {
  switch (y % 4) {
    case 0: return uint16_t(random() % (maxValue + 1));
    case 1: return uint16_t((maxValue - 15) >> (x % 8));
    case 2: return uint16_t((x * 3 + c * 7) % (maxValue + 1));
    default: return uint16_t(((x + 2 * y) * (c + 1)) % (maxValue + 1));
  }
}

FIBITMAP* patternBitmap(FREE_IMAGE_TYPE type, int bpp, int width, int height, bool opaque, unsigned seed) {
  FIBITMAP* bitmap = type == FIT_BITMAP ? FreeImage_Allocate(width, height, bpp, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                                                             FI_RGBA_BLUE_MASK)
                                        : FreeImage_AllocateT(type, width, height, bpp);
  std::mt19937 random(seed);
  const int channels = (type == FIT_BITMAP ? bpp / 8 : type == FIT_RGBA16 ? 4 : 3);
  const unsigned maxValue = type == FIT_BITMAP ? 255 : 65535;
  for (int y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint16_t value = c == 3 && opaque ? uint16_t(maxValue) : sampleAt(x, y, c, maxValue, random);
        if (type != FIT_BITMAP) {
          reinterpret_cast<WORD*>(line)[x * channels + c] = value;
          continue;
        }
        const int order[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
        line[x * channels + order[c]] = BYTE(value);
      }
  }
  return bitmap;
}

}  // namespace

// The image data is filtered and compressed in bands on every core; the file must be the one
// FreeImage writes on its own but for how the image data is compressed: the same chunks, the
// same header, the same metadata and profile, and the same pixels. Sizes that make several
// bands, one-pixel and odd sizes; 8- and 16-bit, with alpha, opaque, and without.
TEST(WriteOutputFile, PngOnEveryCoreIsFreeImagesFileWithTheSamePixels) {
  const struct {
    const char* name;
    FREE_IMAGE_TYPE type;
    int bpp, width, height;
    bool opaque;
  } cases[] = {
      // Bands of 373 rows (RGBA 8) and 977 rows (RGBA 16): row 373 and row 977 are halving runs.
      {"RGBA 8, three bands", FIT_BITMAP, 32, 701, 1000, false}, {"RGBA 8, opaque", FIT_BITMAP, 32, 37, 5, true},
      {"RGB 8, one pixel", FIT_BITMAP, 24, 1, 1, true},          {"RGB 8, odd", FIT_BITMAP, 24, 3, 7, true},
      {"RGBA 16, two bands", FIT_RGBA16, 64, 134, 1100, false},  {"RGB 16", FIT_RGB16, 48, 5, 3, true},
  };
  const Bytes profile = fixture::displayP3Profile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    FIBITMAP* bitmap = patternBitmap(c.type, c.bpp, c.width, c.height, c.opaque, 11);
    FreeImage_SetDotsPerMeterX(bitmap, 11811);
    FreeImage_SetDotsPerMeterY(bitmap, 5906);
    FITAG* tag = FreeImage_CreateTag();
    const char comment[] = "masked";
    FreeImage_SetTagKey(tag, "Comment");
    FreeImage_SetTagType(tag, FIDT_ASCII);
    FreeImage_SetTagLength(tag, sizeof(comment));
    FreeImage_SetTagCount(tag, sizeof(comment));
    FreeImage_SetTagValue(tag, comment);
    FreeImage_SetMetadata(FIMD_COMMENTS, bitmap, "Comment", tag);
    FreeImage_DeleteTag(tag);
    FreeImage_CreateICCProfile(bitmap, const_cast<uint8_t*>(profile.data()), long(profile.size()));

    // FreeImage alone, then the profile as the handler adds it.
    FIMEMORY* memory = FreeImage_OpenMemory();
    ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, bitmap, memory, PNG_Z_BEST_SPEED));
    BYTE* data = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(FreeImage_AcquireMemory(memory, &data, &size));
    Bytes expected(data, data + size);
    FreeImage_CloseMemory(memory);
    ASSERT_TRUE(imageio::setPngIccProfile(expected, profile.data(), profile.size()));

    ImageHandler handler;
    handler.outputBitmap = bitmap;
    handler.outputFormat = FIF_PNG;
    handler.saveFlags = PNG_Z_BEST_SPEED;
    std::string error;
    ASSERT_TRUE(handler.WriteOutputFile(dir.file("out.png"), error)) << error;
    const Bytes written = fixture::readFile(dir.file("out.png"));

    const std::vector<PngChunk> ours = pngChunks(written), theirs = pngChunks(expected);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].type, theirs[i].type) << i;
      if (ours[i].type != "IDAT") {
        EXPECT_EQ(ours[i].bytes, theirs[i].bytes) << ours[i].type;
      }
    }
    const int channels = written[25] == 6 ? 4 : 3, bits = written[24];
    const fixture::Pixels decoded = fixture::decodePng(written, channels, bits);
    EXPECT_EQ(decoded.samples, fixture::decodePng(expected, channels, bits).samples);
    EXPECT_EQ(fixture::pngProfileByLodepng(written), profile);

    // The test picture makes every one of the five filters appear where it is tall (the file's
    // rows read back raw).
    if (c.height < 1000) continue;
    const auto idat =
        std::find_if(ours.begin(), ours.end(), [](const PngChunk& chunk) { return chunk.type == "IDAT"; });
    Bytes filtered;
    ASSERT_EQ(lodepng::decompress(filtered, idat->bytes.data(), idat->bytes.size()), 0u);
    std::set<int> filters;
    const size_t rowBytes = size_t(c.width) * size_t(channels * bits / 8) + 1;
    ASSERT_EQ(filtered.size(), rowBytes * size_t(c.height));
    for (size_t row = 0; row < size_t(c.height); ++row) filters.insert(filtered[row * rowBytes]);
    EXPECT_EQ(filters, (std::set<int>{0, 1, 2, 3, 4}));
  }
}
