// The plane conversion kernels against plain references on seeded random data over odd and
// even shapes, the conversions that hosts and users see (rounding, caps, mask thresholds),
// and the checked access to the host's procedure tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "PIUSuites.h"
#include "plane_kernels.h"

namespace {

// Shapes mix odd and even widths and heights, a single pixel and a two-row strip, so the kernels
// meet many different row ends.
struct Shape {
  int width, height;
};
const Shape kShapes[] = {{1, 1}, {3, 5}, {17, 9}, {64, 33}, {127, 2}};

// Reads the index-th T from the byte buffer through memcpy, which does not depend on the alignment
// of that address.
template <typename T>
T load(const std::vector<uint8_t>& bytes, size_t index) {
  T value;
  std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
  return value;
}

// The counterpart of load: writes value as the index-th T. The buffer must already hold at least
// index + 1 of them.
template <typename T>
void store(std::vector<uint8_t>& bytes, size_t index, T value) {
  std::memcpy(bytes.data() + index * sizeof(T), &value, sizeof(T));
}

// Random samples in the host's range of the depth, including both ends.
std::vector<uint8_t> randomPlane(std::mt19937& random, size_t samples, int depth) {
  // The size in bytes is samples times bytes per sample; for example, 10 samples at depth 16 take
  // 20 bytes.
  std::vector<uint8_t> bytes(samples * depth / 8);
  for (size_t i = 0; i < samples; ++i) {
    // Eight-bit samples cover 0..255, 16-bit samples 0..32768 inclusive (hence % 32769), and
    // floats lie in [0, 1).
    if (depth == 8)
      bytes[i] = static_cast<uint8_t>(random() % 256);
    else if (depth == 16)
      store<uint16_t>(bytes, i, static_cast<uint16_t>(random() % 32769));
    else
      store<float>(bytes, i, std::uniform_real_distribution<float>(0.0f, 1.0f)(random));
  }
  return bytes;
}

// Brings a sample to the kernels' float scale: 8-bit values are divided by 255, 16-bit values by
// 32768 (so 16384 gives 0.5), and floats are taken as stored.
double referenceSample(const std::vector<uint8_t>& bytes, size_t index, int depth) {
  if (depth == 8) return bytes[index] / 255.0;
  if (depth == 16) return load<uint16_t>(bytes, index) / 32768.0;
  return load<float>(bytes, index);
}

TEST(PlaneKernels, EmbedMatchesReferenceWithPaddedRows) {
  std::mt19937 random(7);
  for (const Shape shape : kShapes)
    for (int depth : {8, 16, 32})
      for (int channel = 0; channel < 3; ++channel) {
        const int sample = depth / 8;
        // Rows padded by a part of a sample: the padding is rounded down to whole samples.
        const int rowBytes = shape.width * sample + 2 * sample + (sample > 1 ? 1 : 0);
        // Example: width 3 at depth 16 gives 3 × 2 + 4 + 1 = 11 bytes, which hold 5 whole samples,
        // so each row starts 5 samples after the one before. At depth 8 the extra byte is left
        // out, giving 5 bytes and 5 samples.
        const int rowSamples = rowBytes / sample;
        const std::vector<uint8_t> plane =
            randomPlane(random, static_cast<size_t>(rowSamples) * shape.height + 1, depth);
        // Starting at −7 lets the check below show that only the chosen channel was written and
        // the other two were left alone.
        std::vector<float> rgb(static_cast<size_t>(shape.width) * shape.height * 3, -7.0f);
        imageEmbedPlaneIntoRGBFloat(plane.data(), rgb.data(), shape.width, shape.height, rowBytes, depth, channel);
        for (int y = 0; y < shape.height; ++y)
          for (int x = 0; x < shape.width; ++x)
            for (int c = 0; c < 3; ++c) {
              const float got = rgb[(static_cast<size_t>(y) * shape.width + x) * 3 + c];
              ASSERT_TRUE(std::isfinite(got));
              const double want =
                  c == channel ? referenceSample(plane, static_cast<size_t>(y) * rowSamples + x, depth) : -7.0;
              ASSERT_NEAR(got, want, 1e-6) << shape.width << "x" << shape.height << " depth " << depth;
            }
      }
}

// The output conversions one value at a time: plane depth, channel, value → sample.
TEST(PlaneKernels, OutputConversionsRoundAndCap) {
  struct Case {
    int depth, channel;
    float value;
    double sample;
  };
  const float nan = std::nanf("");
  // At 8 bits values are rounded half up and clamped (0.5 × 255 = 127.5 gives 128; 0.498 × 255 ≈
  // 126.99 gives 127). At 16 bits they are truncated and capped at 32768 (0.99999 × 32768 ≈
  // 32767.67 gives 32767). NaN becomes 0 at both integer depths, and 32-bit planes keep the value
  // unchanged, even outside 0..1.
  const Case cases[] = {
      {8, 0, 1.2f, 255},        {8, 1, 0.5f, 128},   {8, 2, 0.0f, 0},      {8, 0, -0.3f, 0},     {8, 0, nan, 0},
      {8, 3, 1.2f, 255},        {8, 3, 0.498f, 127}, {16, 0, 1.0f, 32768}, {16, 1, 0.5f, 16384}, {16, 0, 1.5f, 32768},
      {16, 0, 0.99999f, 32767}, {16, 3, -1.0f, 0},   {16, 0, nan, 0},      {32, 0, 1.2f, 1.2},   {32, 3, -0.25f, -0.25},
  };
  for (const Case& c : cases) {
    // The other channels hold 0.25 and the plane starts as 0xEE bytes, so an expected 0 shows the
    // sample was written, not left as it was.
    float rgba[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    rgba[c.channel] = c.value;
    std::vector<uint8_t> plane(4, 0xEE);
    // Every case expects its sample written, so a null mask writes every pixel.
    imageExtractPlaneFromRGBFloatWithMask(rgba, plane.data(), 1, c.depth, c.channel, nullptr, 8);
    const double got = c.depth == 8 ? plane[0] : c.depth == 16 ? load<uint16_t>(plane, 0) : load<float>(plane, 0);
    EXPECT_NEAR(got, c.sample, 1e-6) << "depth " << c.depth << " channel " << c.channel << " value " << c.value;
  }
}

// Mask thresholds: plane depth, mask depth, mask sample → written.
TEST(PlaneKernels, MaskAtLeastHalfOnLetsThePixelThrough) {
  struct Case {
    int planeDepth, maskDepth;
    double mask;
    bool written;
  };
  // An 8-bit mask lets a pixel through from 128 up and a 16-bit mask from 16384 (half of 32768). A
  // float mask lets it through at 0.503 but not at exactly 0.5, and the plane's depth does not
  // move these thresholds.
  const Case cases[] = {
      {8, 8, 127, false},     {8, 8, 128, true},     {16, 8, 127, false},  {16, 8, 128, true},
      {16, 16, 16383, false}, {16, 16, 16384, true}, {32, 8, 127, false},  {32, 8, 128, true},
      {32, 16, 16383, false}, {32, 16, 16384, true}, {32, 32, 0.5, false}, {32, 32, 0.503, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> mask(4, 0);
    if (c.maskDepth == 8)
      mask[0] = static_cast<uint8_t>(c.mask);
    else if (c.maskDepth == 16)
      store<uint16_t>(mask, 0, static_cast<uint16_t>(c.mask));
    else
      store<float>(mask, 0, static_cast<float>(c.mask));
    const float rgba[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    std::vector<uint8_t> plane(4, 0);
    imageExtractPlaneFromRGBFloatWithMask(rgba, plane.data(), 1, c.planeDepth, 0, mask.data(), c.maskDepth);
    // The plane starts at zero and the source is all 1.0, so a written sample is nonzero at every
    // depth, and any nonzero byte means the pixel was written.
    const bool written = plane[0] != 0 || plane[1] != 0 || plane[2] != 0 || plane[3] != 0;
    EXPECT_EQ(written, c.written) << "plane " << c.planeDepth << " mask " << c.maskDepth << " value " << c.mask;
  }
}

TEST(PlaneKernels, ExtractMatchesReferenceAndKeepsUnmaskedSamples) {
  std::mt19937 random(11);
  // Values from −0.2 to 1.3 reach past both ends of 0..1, so the caps and the floor at zero are
  // exercised.
  std::uniform_real_distribution<float> value(-0.2f, 1.3f);
  for (const Shape shape : kShapes)
    for (int depth : {8, 16, 32}) {
      const size_t n = static_cast<size_t>(shape.width) * shape.height;
      std::vector<float> rgba(n * 4);
      for (float& v : rgba) v = value(random);
      std::vector<uint8_t> mask(n);
      for (uint8_t& m : mask) m = static_cast<uint8_t>(random() % 256);
      // These are the plane's prior contents, which masked-out pixels must still hold after
      // extraction.
      const std::vector<uint8_t> before = randomPlane(random, n, depth);
      for (int channel = 0; channel < 4; ++channel) {
        // Each channel starts from a fresh copy of the same plane, so one channel's results never
        // carry into the next.
        std::vector<uint8_t> plane = before;
        imageExtractPlaneFromRGBFloatWithMask(rgba.data(), plane.data(), n, depth, channel, mask.data(), 8);
        for (size_t i = 0; i < n; ++i) {
          const double v = rgba[i * 4 + channel];
          double want;
          // A mask below 128 keeps the old sample. At 8 bits, colour channels are capped at 1,
          // then scaled by 255, rounded half up and clamped; alpha skips the first cap (1.3 × 255
          // + 0.5 = 332, clamped to 255). At 16 bits the value is scaled by 32768, clamped and
          // floored, and floats pass unchanged; referenceSample puts all depths on one scale.
          if (mask[i] < 128)
            want = referenceSample(before, i, depth);
          else if (depth == 8)
            want =
                std::min(std::floor(std::max((channel < 3 ? std::min(v, 1.0) : v) * 255.0 + 0.5, 0.0)), 255.0) / 255.0;
          else if (depth == 16)
            want = std::floor(std::min(std::max(v * 32768.0, 0.0), 32768.0)) / 32768.0;
          else
            want = v;
          ASSERT_NEAR(referenceSample(plane, i, depth), want, 1e-6) << "depth " << depth << " pixel " << i;
        }
      }
    }
}

TEST(PlaneKernels, PremultiplyTowardWhite) {
  // Alpha 0.5 moves each colour halfway toward white: 1 − (1 − 0.2) × 0.5 = 0.6, and likewise 0.7
  // and 0.8, while alpha stays 0.5.
  float example[4] = {0.2f, 0.4f, 0.6f, 0.5f};
  imagePremultiplyAlphaToWhite(example, 1);
  EXPECT_NEAR(example[0], 0.6f, 1e-6);
  EXPECT_NEAR(example[1], 0.7f, 1e-6);
  EXPECT_NEAR(example[2], 0.8f, 1e-6);
  EXPECT_EQ(example[3], 0.5f);

  std::mt19937 random(3);
  // Alpha above 1 is capped at 1 by the reference. Colours above 1 can end above 1; for example,
  // 1.4 at alpha 1 stays 1.4.
  std::uniform_real_distribution<float> value(0.0f, 1.5f);
  for (const Shape shape : kShapes) {
    const size_t n = static_cast<size_t>(shape.width) * shape.height;
    std::vector<float> rgba(n * 4);
    for (float& v : rgba) v = value(random);
    std::vector<float> result = rgba;
    imagePremultiplyAlphaToWhite(result.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const double a = std::min(rgba[i * 4 + 3], 1.0f);
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(result[i * 4 + c], 1.0 - (1.0 - rgba[i * 4 + c]) * a, 1e-6);
      ASSERT_EQ(result[i * 4 + 3], rgba[i * 4 + 3]);
    }
  }
}

// --- Checked access to the host's tables --------------------------------------------------------

PIHandle fakeNew(int32_t) { return nullptr; }
// Do-nothing procedures that give the complete table non-null entries in its first four procedure
// slots.
void fakeDispose(PIHandle) {}
int32_t fakeSize(PIHandle) { return 0; }
PIErr fakeSetSize(PIHandle, int32_t) { return 0; }

TEST(HostSuites, HandleProcsNeedVersionOneWithTheirFirstFourProcedures) {
  // Version 1 with a count of 8, the first four procedures set and the remaining four null, is the
  // table the check accepts.
  const PIHandleProcs complete{1, 8, fakeNew, fakeDispose, fakeSize, fakeSetSize, nullptr, nullptr, nullptr, nullptr};
  struct Case {
    const char* name;
    PIHandleProcs procs;
    bool available, newer;
  };
  // Each variant changes one field of the complete table: version 2, a count of 7, a null set-size
  // procedure, or version 0.
  PIHandleProcs newer = complete, short_ = complete, missing = complete, older = complete;
  newer.version = 2;
  short_.numProcs = 7;
  missing.setSizeProc = nullptr;
  older.version = 0;
  // Only the complete table is available. The newer one is refused but sets isNewer, while the
  // short, incomplete and older ones are refused without it.
  const Case cases[] = {{"complete", complete, true, false},
                        {"newer", newer, false, true},
                        {"short", short_, false, false},
                        {"missing set-size", missing, false, false},
                        {"older", older, false, false}};
  for (const Case& c : cases) {
    bool isNewer = false;
    EXPECT_EQ(HostHandleProcsAvailable(&c.procs, &isNewer), c.available) << c.name;
    EXPECT_EQ(isNewer, c.newer) << c.name;
  }
  // A null table is refused even with no flag to write to, and asking a null table for a new
  // handle gives null.
  EXPECT_FALSE(HostHandleProcsAvailable(nullptr, nullptr));
  EXPECT_EQ(HostNewHandle(nullptr, 20), nullptr);
  // missing fails the check above, so this call must return without calling through its table; the
  // value 1 serves only as a non-null handle.
  HostUnlockHandle(&missing, reinterpret_cast<PIHandle>(1));  // no call through a missing table

  PIRect16 rect{};
  // The arguments go to left, top, right and bottom in that order, and a null rectangle gives
  // false.
  EXPECT_TRUE(PISetRect(&rect, 1, 2, 3, 4));
  EXPECT_EQ(rect.left, 1);
  EXPECT_EQ(rect.top, 2);
  EXPECT_EQ(rect.right, 3);
  EXPECT_EQ(rect.bottom, 4);
  EXPECT_FALSE(PISetRect(nullptr, 1, 2, 3, 4));
}

}  // namespace
