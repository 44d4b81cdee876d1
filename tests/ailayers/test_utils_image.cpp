// Tests of the image record and the resampling kernels: fixed figures that pin the edge
// behaviour, and seeded random images checked against plain double-precision references.
#include "utils_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Owns an image_template for the length of a test.
struct OwnedImage {
  image_template<float> img{};
  OwnedImage() = default;
  OwnedImage(int w, int h, int c) { EXPECT_TRUE(img.allocate(w, h, c)); }
  ~OwnedImage() { delete[] img.data; }
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  float& at(int x, int y, int c) { return img.data[(static_cast<size_t>(y) * img.width + x) * img.numChannels + c]; }
};

void fillRandom(image_template<float> img, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (size_t e = 0; e < img.elementCount(); ++e) img.data[e] = dist(rng);
}

void expectFinite(image_template<float> img) {
  for (size_t e = 0; e < img.elementCount(); ++e) ASSERT_TRUE(std::isfinite(img.data[e])) << "element " << e;
}

// Plain box mean, summed in double.
double referenceBox(image_template<float> src, int k, int x, int y, int c) {
  double sum = 0;
  for (int m = 0; m < k; ++m)
    for (int l = 0; l < k; ++l)
      sum += src.data[((static_cast<size_t>(y) * k + m) * src.width + x * k + l) * src.numChannels + c];
  return sum / (k * k);
}

// Bilinear sample written from the definition: sample positions in single precision (they are
// part of the definition), the blend in double. Rows: weight measured from the clamped row,
// so the top edge extrapolates. Columns: weight measured from the unclamped floor, so left of
// column 0 both taps read column 0. Right and bottom clamp.
double referenceBilinear(const float* src, int Ws, int Hs, int Wd, int Hd, int C, int dx, int dy, int c) {
  const float sy = static_cast<float>(Hs) / Hd, sx = static_cast<float>(Ws) / Wd;
  const double y = dy * sy - 0.25f, x = dx * sx - 0.25f;
  const int y0 = std::max(0, static_cast<int>(std::floor(y)));
  const int xf = static_cast<int>(std::floor(x));
  const double ly = y - y0, lx = x - xf;
  const int r0 = std::min(y0, Hs - 1), r1 = std::min(y0 + 1, Hs - 1);
  const int c0 = std::min(std::max(xf, 0), Ws - 1), c1 = std::min(xf + 1, Ws - 1);
  auto S = [&](int r, int col) { return static_cast<double>(src[(static_cast<size_t>(r) * Ws + col) * C + c]); };
  return (1 - ly) * ((1 - lx) * S(r0, c0) + lx * S(r0, c1)) + ly * ((1 - lx) * S(r1, c0) + lx * S(r1, c1));
}

struct Shape {
  int width, height, channels, k;
};

// Odd and even sizes, factors that do and do not divide them, one to four channels.
const Shape kShapes[] = {
    {1, 1, 1, 1},   {7, 5, 3, 2},   {8, 8, 3, 2},   {13, 9, 1, 3},
    {16, 12, 4, 4}, {31, 17, 3, 3}, {64, 48, 3, 2}, {5, 40, 2, 5},
};

}  // namespace

// ---- image_template -------------------------------------------------------------------------

TEST(ImageTemplate, AllocateReallocAndShape) {
  image_template<float> img{};
  EXPECT_EQ(img.shape(), "(0, 0, 0)");

  ASSERT_TRUE(img.allocate(0, 0, 3));  // an empty image still gets its spare pixel
  EXPECT_EQ(img.shape(), "(0, 0, 3)");
  EXPECT_NE(img.data, nullptr);

  ASSERT_TRUE(img.allocate(512, 512, 3));
  EXPECT_EQ(img.shape(), "(512, 512, 3)");
  img.data[0] = 1.5f;
  img.data[512 * 512 * 3 + 2] = 2.5f;  // the spare pixel is part of the buffer
  float* before = img.data;
  ASSERT_TRUE(img.realloc(512, 512, 3));
  EXPECT_EQ(img.data, before);
  EXPECT_EQ(img.data[0], 1.5f);

  ASSERT_TRUE(img.realloc(4, 2, 1));
  EXPECT_EQ(img.shape(), "(4, 2, 1)");

  EXPECT_FALSE(img.allocate(-1, 2, 3));
  EXPECT_EQ(img.shape(), "(0, 0, 0)");
  EXPECT_EQ(img.data, nullptr);
  EXPECT_TRUE(img.realloc(2, 2, 2));  // realloc of an empty image allocates
  delete[] img.data;
}

// ---- repeatArray3 ---------------------------------------------------------------------------

TEST(RepeatArray3, WritesExactlyCountCopies) {
  const float pixel[3] = {1.0f, 2.0f, 3.0f};
  const float guard = -7.0f;
  for (int count : {-1, 0, 1, 2, 3, 5, 8, 11}) {
    SCOPED_TRACE(count);
    const int n = std::max(count, 0);
    std::vector<float> buf(3 * (n + 2), guard);  // one guard pixel before and after
    repeatArray3(pixel, 3, buf.data() + 3, count);
    for (int p = 0; p < n + 2; ++p)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(buf[3 * p + c], (p == 0 || p == n + 1) ? guard : pixel[c]) << "pixel " << p;
  }
}

// ---- imagePasteRectangle --------------------------------------------------------------------

template <typename T>
void checkPaste() {
  image_template<T> full{}, patch{};
  ASSERT_TRUE(full.allocate(6, 5, 2));
  ASSERT_TRUE(patch.allocate(4, 4, 2));
  std::fill(full.data, full.data + full.elementCount(), T(0));
  for (size_t e = 0; e < patch.elementCount(); ++e) patch.data[e] = static_cast<T>(e + 1);
  // Rectangle 3 × 2 taken at (1, 2) of the patch, placed at (2, 1) of the full image.
  imagePasteRectangle(full, patch, 2, 1, 3, 2, 1, 2);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 2; ++c) {
        const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
        const T want = inside ? patch.data[((y - 1 + 2) * 4 + (x - 2 + 1)) * 2 + c] : T(0);
        EXPECT_EQ(full.data[(y * 6 + x) * 2 + c], want) << x << "," << y << "," << c;
      }
  delete[] full.data;
  delete[] patch.data;
}

TEST(ImagePasteRectangle, CopiesOnlyTheRectangleFloatAnd8Bit) {
  checkPaste<float>();
  checkPaste<uint8_t>();
}

// ---- Box downscale --------------------------------------------------------------------------

TEST(BoxDownscale, FixedFigures) {
  // 7 × 2 by 2: three columns from source columns 0–5; column 6 is ignored.
  OwnedImage src(7, 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 7; ++x) src.at(x, y, 0) = static_cast<float>(x + 10 * y);
  image_template<float> out{};
  imageDownscale(src.img, 2, out);
  ASSERT_EQ(out.shape(), "(3, 1, 1)");
  EXPECT_FLOAT_EQ(out.data[0], 5.5f);  // (0 + 1 + 10 + 11) / 4
  EXPECT_FLOAT_EQ(out.data[1], 7.5f);
  EXPECT_FLOAT_EQ(out.data[2], 9.5f);

  // 5 × 5 by 2: 2 × 2 from the top-left 4 × 4 block.
  OwnedImage five(5, 5, 1);
  for (int e = 0; e < 25; ++e) five.img.data[e] = static_cast<float>(e);
  imageDownscale(five.img, 2, out);
  ASSERT_EQ(out.shape(), "(2, 2, 1)");
  EXPECT_FLOAT_EQ(out.data[0], 3.0f);   // 0 1 5 6
  EXPECT_FLOAT_EQ(out.data[1], 5.0f);   // 2 3 7 8
  EXPECT_FLOAT_EQ(out.data[2], 13.0f);  // 10 11 15 16
  EXPECT_FLOAT_EQ(out.data[3], 15.0f);

  // By 1: an exact copy.
  imageDownscale(five.img, 1, out);
  ASSERT_EQ(out.shape(), "(5, 5, 1)");
  for (int e = 0; e < 25; ++e) EXPECT_EQ(out.data[e], five.img.data[e]);
  delete[] out.data;
}

TEST(BoxDownscale, MatchesReferenceOnRandomImages) {
  unsigned seed = 1;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE("w=" + std::to_string(s.width) + " h=" + std::to_string(s.height) +
                 " c=" + std::to_string(s.channels) + " k=" + std::to_string(s.k));
    OwnedImage src(s.width, s.height, s.channels);
    fillRandom(src.img, seed++);
    image_template<float> out{};
    imageDownscale(src.img, s.k, out);
    ASSERT_EQ(out.width, s.width / s.k);
    ASSERT_EQ(out.height, s.height / s.k);
    expectFinite(out);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        for (int c = 0; c < s.channels; ++c)
          EXPECT_NEAR(out.data[(y * out.width + x) * s.channels + c], referenceBox(src.img, s.k, x, y, c), 1e-6);
    delete[] out.data;
  }
}

// ---- Bilinear resampling --------------------------------------------------------------------

TEST(BilinearUpscale, TwoByTwoToFourByFour) {
  const float src[4] = {0, 10, 20, 30};
  float dst[16];
  imageUpscaleBilinear(src, dst, 2, 2, 4, 4, 1);
  // Top row extrapolated from rows 0 and 1; left column repeats column 0.
  const float want[16] = {-5, -2.5f, 2.5f, 5, 5, 7.5f, 12.5f, 15, 15, 17.5f, 22.5f, 25, 20, 22.5f, 27.5f, 30};
  for (int e = 0; e < 16; ++e) EXPECT_FLOAT_EQ(dst[e], want[e]) << "row " << e / 4 << " column " << e % 4;
}

TEST(BilinearUpscale, MatchesReferenceOnRandomImages) {
  // (source w, h) → (destination w, h): up, down, mixed, odd and even, one-pixel sources.
  const int sizes[][4] = {{2, 2, 4, 4}, {3, 5, 7, 9},  {8, 8, 16, 16}, {17, 11, 34, 22}, {9, 7, 4, 3},
                          {1, 1, 5, 3}, {1, 6, 4, 12}, {10, 1, 30, 2}, {5, 5, 5, 5},     {13, 4, 6, 17}};
  unsigned seed = 100;
  for (const auto& z : sizes) {
    for (int C : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(z[0]) + "x" + std::to_string(z[1]) + " -> " + std::to_string(z[2]) + "x" +
                   std::to_string(z[3]) + " c=" + std::to_string(C));
      OwnedImage src(z[0], z[1], C), dst(z[2], z[3], C);
      fillRandom(src.img, seed++);
      imageUpscaleBilinear(src.img.data, dst.img.data, z[0], z[1], z[2], z[3], C);
      expectFinite(dst.img);
      for (int y = 0; y < z[3]; ++y)
        for (int x = 0; x < z[2]; ++x)
          for (int c = 0; c < C; ++c)
            EXPECT_NEAR(dst.at(x, y, c), referenceBilinear(src.img.data, z[0], z[1], z[2], z[3], C, x, y, c), 1e-5);
    }
  }
}

TEST(BilinearUpscale, EmptySizesWriteNothing) {
  const float src[4] = {1, 2, 3, 4};
  float dst[4] = {9, 9, 9, 9};
  imageUpscaleBilinear(src, dst, 2, 2, 2, 0, 1);
  imageUpscaleBilinear(src, dst, 0, 0, 2, 2, 1);
  for (float v : dst) EXPECT_EQ(v, 9.0f);
}

// ---- Non-destructive downscale / upsample ---------------------------------------------------

TEST(NonDestructive, RoundTripRestoresSource) {
  unsigned seed = 200;
  for (const Shape& s : kShapes) {
    // The pair is used on tiles that are a multiple of k.
    const int W = s.width / s.k * s.k, H = s.height / s.k * s.k;
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H) + " c=" + std::to_string(s.channels) +
                 " k=" + std::to_string(s.k));
    OwnedImage src(W, H, s.channels), low, residue;
    fillRandom(src.img, seed++);
    imageNonDestructiveDownscale(src.img, s.k, low.img, residue.img);
    ASSERT_EQ(low.img.width, W / s.k);
    ASSERT_EQ(residue.img.shape(), src.img.shape());

    image_template<float> back = imageArrNonDestructiveUpsample(low.img, residue.img, s.k);
    ASSERT_EQ(back.shape(), src.img.shape());
    expectFinite(back);
    for (size_t e = 0; e < src.img.elementCount(); ++e) EXPECT_NEAR(back.data[e], src.img.data[e], 4e-6) << e;
    delete[] back.data;
  }
}

TEST(NonDestructive, ResidueIsUpscaledLowMinusSource) {
  OwnedImage src(6, 4, 2), low, residue;
  fillRandom(src.img, 7);
  imageNonDestructiveDownscale(src.img, 2, low.img, residue.img);
  ASSERT_EQ(low.img.shape(), "(3, 2, 2)");
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 2; ++c) {
        const double up = referenceBilinear(low.img.data, 3, 2, 6, 4, 2, x, y, c);
        EXPECT_NEAR(residue.at(x, y, c), up - src.at(x, y, c), 1e-5);
      }
}

TEST(NonDestructive, EmptyResidueGivesPlainUpscale) {
  OwnedImage low(5, 3, 3);
  fillRandom(low.img, 11);
  image_template<float> up = imageArrNonDestructiveUpsample(low.img, image_template<float>{}, 3);
  ASSERT_EQ(up.shape(), "(15, 9, 3)");
  OwnedImage plain(15, 9, 3);
  imageUpscaleBilinear(low.img.data, plain.img.data, 5, 3, 15, 9, 3);
  for (size_t e = 0; e < up.elementCount(); ++e) EXPECT_EQ(up.data[e], plain.img.data[e]);
  delete[] up.data;
}

TEST(NonDestructive, ResidueWithFewerChannelsLeavesTheRestAsResampled) {
  // A network may answer with more channels than the tile it saw.
  OwnedImage low(2, 2, 3), residue(4, 4, 1);
  fillRandom(low.img, 3);
  fillRandom(residue.img, 4);
  image_template<float> up = imageArrNonDestructiveUpsample(low.img, residue.img, 2);
  ASSERT_EQ(up.shape(), "(4, 4, 3)");
  OwnedImage plain(4, 4, 3);
  imageUpscaleBilinear(low.img.data, plain.img.data, 2, 2, 4, 4, 3);
  for (int p = 0; p < 16; ++p) {
    EXPECT_FLOAT_EQ(up.data[p * 3 + 0], plain.img.data[p * 3 + 0] - residue.img.data[p]);
    EXPECT_EQ(up.data[p * 3 + 1], plain.img.data[p * 3 + 1]);
    EXPECT_EQ(up.data[p * 3 + 2], plain.img.data[p * 3 + 2]);
  }
  delete[] up.data;
}

// Reducing a tile straight from the source equals cutting it with repeated edge pixels and
// box-downscaling it, bit for bit: tiles inside, across every border, wholly outside, and
// split into row ranges as the workers do; a tile whose corner lies on the k-grid gives the
// same again when its whole boxes are copied from the source reduced once.
TEST(ClampedDownscale, EqualsCutTileDownscaled) {
  struct Case {
    int width, height, x0, y0, tileWidth, tileHeight, k, channels = 3;
  };
  // Wide tiles sum four boxes at once (3 channels) with the rest one by one.
  const Case cases[] = {{9, 7, 0, 0, 3, 2, 3},       {9, 7, -4, -5, 4, 4, 3},     {9, 7, 5, 4, 5, 3, 2},
                        {5, 5, -20, 8, 3, 4, 4},     {1, 1, -3, -3, 2, 2, 3},     {13, 11, -6, -6, 5, 6, 5},
                        {7, 9, 2, -1, 6, 4, 1},      {40, 9, -7, -2, 23, 5, 2},   {61, 5, 3, 0, 19, 2, 3},
                        {30, 8, -5, 1, 13, 3, 2, 4}, {30, 8, -5, 1, 13, 3, 2, 1}, {40, 9, -6, -2, 23, 5, 2},
                        {61, 22, 6, -3, 19, 9, 3},   {23, 17, -10, 5, 9, 4, 5},   {30, 8, -4, 2, 13, 3, 2, 4}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.width << "x" << tc.height << " at " << tc.x0 << "," << tc.y0 << " k " << tc.k
                                    << " channels " << tc.channels);
    const int C = tc.channels;
    OwnedImage source(tc.width, tc.height, C), tile(tc.tileWidth * tc.k, tc.tileHeight * tc.k, C);
    fillRandom(source.img, tc.width * 31 + tc.k);
    for (int y = 0; y < tile.img.height; ++y)
      for (int x = 0; x < tile.img.width; ++x)
        for (int c = 0; c < C; ++c)
          tile.at(x, y, c) =
              source.at(std::clamp(tc.x0 + x, 0, tc.width - 1), std::clamp(tc.y0 + y, 0, tc.height - 1), c);
    OwnedImage want, got(tc.tileWidth, tc.tileHeight, C);
    imageDownscale(tile.img, tc.k, want.img);
    const int split = tc.tileHeight / 2;
    imageDownscaleClamped(source.img, tc.x0, tc.y0, tc.k, got.img, 0, split);
    imageDownscaleClamped(source.img, tc.x0, tc.y0, tc.k, got.img, split, tc.tileHeight);
    ASSERT_EQ(got.img.elementCount(), want.img.elementCount());
    for (size_t e = 0; e < want.img.elementCount(); ++e) ASSERT_EQ(got.img.data[e], want.img.data[e]) << e;
    if (tc.x0 % tc.k != 0 || tc.y0 % tc.k != 0) continue;
    OwnedImage grid(tc.width / tc.k, tc.height / tc.k, C), fromGrid(tc.tileWidth, tc.tileHeight, C);
    imageDownscaleClamped(source.img, 0, 0, tc.k, grid.img, 0, grid.img.height);
    imageDownscaleClamped(source.img, tc.x0, tc.y0, tc.k, fromGrid.img, 0, split, grid.img);
    imageDownscaleClamped(source.img, tc.x0, tc.y0, tc.k, fromGrid.img, split, tc.tileHeight, grid.img);
    for (size_t e = 0; e < want.img.elementCount(); ++e) ASSERT_EQ(fromGrid.img.data[e], want.img.data[e]) << e;
  }
}

// Any rectangle of the bilinear resampling equals that part of the whole result.
// Three channels (the network's answer) equal the plain formula in single precision bit for
// bit, across blocks of columns and at the last source column, and nothing is written beside
// a rectangle's rows.
TEST(BilinearUpscale, ThreeChannelsEqualThePlainFormulaAndStayInTheRectangle) {
  struct Case {
    int sourceWidth, sourceHeight, width, height, left, top, w, h;
  };
  const Case cases[] = {{7, 5, 21, 15, 0, 0, 21, 15},     {7, 5, 21, 15, 5, 3, 16, 7}, {300, 3, 601, 7, 0, 0, 601, 7},
                        {300, 3, 601, 7, 250, 2, 300, 3}, {1, 1, 5, 5, 0, 0, 5, 5},    {2, 9, 9, 2, 1, 0, 8, 2}};
  for (const Case& c : cases) {
    for (const bool given : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " to " << c.width << "x" << c.height
                                      << ", rectangle " << c.left << "," << c.top << " " << c.w << "x" << c.h
                                      << (given ? ", columns made beforehand" : ""));
      OwnedImage low(c.sourceWidth, c.sourceHeight, 3);
      fillRandom(low.img, unsigned(c.width + c.left));
      const size_t stride = size_t(c.w) * 3 + 3;
      std::vector<float> part(stride * c.h, NAN);
      const BilinearColumns columns = bilinearColumns(c.sourceWidth, c.width, 3, c.left, c.w);
      imageUpscaleBilinearRect(low.img.data, c.sourceWidth, c.sourceHeight, c.width, c.height, 3, c.left, c.top, c.w,
                               c.h, part.data(), stride, given ? &columns : nullptr);
      const float sy = float(c.sourceHeight) / float(c.height), sx = float(c.sourceWidth) / float(c.width);
      for (int i = 0; i < c.h; ++i) {
        const float y = float(c.top + i) * sy - 0.25f;
        const int y0 = std::max(0, int(std::floor(y)));
        const float ly = y - float(y0);
        const int r0 = std::min(y0, c.sourceHeight - 1), r1 = std::min(y0 + 1, c.sourceHeight - 1);
        for (int j = 0; j < c.w; ++j) {
          const float x = float(c.left + j) * sx - 0.25f;
          const int xf = int(std::floor(x));
          const int t0 = std::clamp(xf, 0, c.sourceWidth - 1), t1 = std::min(xf + 1, c.sourceWidth - 1);
          const float lx = x - float(xf);
          for (int ch = 0; ch < 3; ++ch) {
            float v = low.at(t0, r1, ch) * ((1.0f - lx) * ly) + low.at(t0, r0, ch) * ((1.0f - ly) * (1.0f - lx));
            v = v + low.at(t1, r0, ch) * (lx * (1.0f - ly));
            v = v + low.at(t1, r1, ch) * (ly * lx);
            ASSERT_EQ(part[i * stride + j * 3 + ch], v) << "pixel " << j << "," << i << " channel " << ch;
          }
        }
        for (size_t gap = size_t(c.w) * 3; gap < stride; ++gap) ASSERT_TRUE(std::isnan(part[i * stride + gap])) << gap;
      }
    }
  }
}

TEST(BilinearUpscale, RectangleEqualsPartOfTheWhole) {
  OwnedImage low(7, 5, 2), whole(21, 15, 2);
  fillRandom(low.img, 8);
  imageUpscaleBilinear(low.img.data, whole.img.data, 7, 5, 21, 15, 2);
  const int rects[][4] = {{0, 0, 21, 15}, {0, 0, 1, 1}, {5, 3, 9, 7}, {20, 14, 1, 1}, {3, 0, 18, 2}};
  for (const auto& r : rects) {
    const size_t stride = size_t(r[2]) * 2 + 3;  // rows further apart than the rectangle
    std::vector<float> part(stride * r[3]);
    imageUpscaleBilinearRect(low.img.data, 7, 5, 21, 15, 2, r[0], r[1], r[2], r[3], part.data(), stride);
    for (int y = 0; y < r[3]; ++y)
      for (int x = 0; x < r[2]; ++x)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(part[y * stride + x * 2 + c], whole.at(r[0] + x, r[1] + y, c));
  }
}
