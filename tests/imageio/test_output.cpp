// The output side: float → file codes, and writes that fail without leaving anything behind.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <csignal>
#include <limits>

#include "ImageHandler.h"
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
  const struct {
    const char* name;
    bool withAlpha;
    unsigned bpp;
    FREE_IMAGE_TYPE type;
  } cases[] = {
      {"out.png", true, 32, FIT_BITMAP},  {"out.png", false, 32, FIT_BITMAP}, {"out.jpg", true, 24, FIT_BITMAP},
      {"out.tif", true, 64, FIT_RGBA16},  {"out.tif", false, 48, FIT_RGB16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.withAlpha ? " with alpha" : " without alpha"));
    ImageHandler handler;
    giveOutput(handler, values);
    ASSERT_TRUE(handler.PrepareDataForSaving(c.name, c.withAlpha));
    FIBITMAP* bitmap = handler.outputBitmap;
    ASSERT_EQ(FreeImage_GetBPP(bitmap), c.bpp);
    ASSERT_EQ(FreeImage_GetImageType(bitmap), c.type);
    const BYTE* top = FreeImage_GetScanLine(bitmap, 1);
    const BYTE* bottom = FreeImage_GetScanLine(bitmap, 0);
    for (size_t x = 0; x < values.size(); ++x) {
      SCOPED_TRACE("value #" + std::to_string(x));
      if (c.type == FIT_BITMAP) {
        const size_t step = c.bpp / 8;
        EXPECT_EQ(top[x * step + FI_RGBA_RED], codes8[x]);
        EXPECT_EQ(top[x * step + FI_RGBA_BLUE], codes8[x]);
        if (step == 4) EXPECT_EQ(top[x * step + FI_RGBA_ALPHA], c.withAlpha ? codes8[x] : 255u);
        EXPECT_EQ(bottom[x * step + FI_RGBA_GREEN], 255u);
      } else {
        const auto* words = reinterpret_cast<const WORD*>(top);
        const size_t step = c.bpp / 16;
        EXPECT_EQ(words[x * step + 0], codes16[x]);
        EXPECT_EQ(words[x * step + 2], codes16[x]);
        if (step == 4) EXPECT_EQ(words[x * step + 3], codes16[x]);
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
      rlimit old {};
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
