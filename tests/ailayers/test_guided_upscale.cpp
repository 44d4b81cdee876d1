// The tiled prediction's guided enlargement, against the same maths done naively in double
// precision, and on a photo with a sharp edge whose network answer is blurred and shifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "AILayersClass.h"
#include "CNNWriter.h"
#include "guided_upscale.h"
#include "small_networks.h"

namespace {

// Skin probability of a photo whose skin is bright red and whose background is dark: red
// channel through a blur that also leans one network pixel to the left, as a network's soft,
// displaced answer. Channels: not skin, skin, 0.
std::vector<uint8_t> blurredSkinNetwork() {
  CNNWriter writer;
  const int in = writer.input(3);
  std::vector<float> weights(3 * 3 * 3 * 3, 0.0f);  // [out][ky][kx][in]
  for (int ky = 0; ky < 3; ++ky)
    for (int kx = 0; kx < 3; ++kx) {
      const float w = kx == 2 ? 0.2f : kx == 1 ? 0.1f : 1.0f / 30.0f;
      weights[((1 * 3 + ky) * 3 + kx) * 3 + 0] = w;
      weights[((0 * 3 + ky) * 3 + kx) * 3 + 0] = -w;
    }
  writer.conv2d(in, 3, 3, kernel(3), weights, {1.0f, 0.0f, 0.0f});
  return writer.bytes();
}

struct Image {
  int width, height, channels;
  std::vector<float> pixels;
  Image(int w, int h, int c) : width(w), height(h), channels(c), pixels(size_t(w) * h * c + c) {}
  float at(int x, int y, int c) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return pixels[(size_t(y) * width + x) * channels + c];
  }
  image_template<float> view() { return {width, height, channels, pixels.data()}; }
};

Image randomImage(int w, int h, unsigned seed) {
  Image image(w, h, 3);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : image.pixels) v = unit(rng);
  return image;
}

// Mean over the window of radius r around (x, y), clipped to the n × n square.
template <typename Fn>
double windowMean(int n, int x, int y, int r, Fn value) {
  double sum = 0.0;
  int count = 0;
  for (int j = std::max(y - r, 0); j <= std::min(y + r, n - 1); ++j)
    for (int i = std::max(x - r, 0); i <= std::min(x + r, n - 1); ++i, ++count) sum += value(i, j);
  return sum / count;
}

double luma(const float* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// Bilinear sample of an n × n plane at full-resolution tile position (X, Y) of a tile
// enlarged k times, with the tiled prediction's sample positions (X / k − 0.25, taps clamped).
double sample(const std::vector<double>& plane, int n, int k, int X, int Y) {
  const double x = double(X) / k - 0.25, y = double(Y) / k - 0.25;
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  const double lx = x - x0, ly = y - y0;
  const auto at = [&](int i, int j) { return plane[size_t(std::clamp(j, 0, n - 1)) * n + std::clamp(i, 0, n - 1)]; };
  return (1 - ly) * ((1 - lx) * at(x0, y0) + lx * at(x0 + 1, y0)) +
         ly * ((1 - lx) * at(x0, y0 + 1) + lx * at(x0 + 1, y0 + 1));
}

// The whole run the plain way: each tile cut with replicated borders, box-reduced, run
// through the network, the fast guided filter's coefficients worked out at network
// resolution over whole windows, enlarged, applied to the photo's luma and clamped.
std::vector<double> referenceGuided(AILayers& ai, const Image& source, int T, int S, int K, GuidedFilterParameters p) {
  const int W = source.width, H = source.height, Sf = S * K, Tf = T * K, M = (Tf - Sf) / 2, r = p.radius;
  std::vector<double> out;
  for (int yc = 0; yc < H; yc += Sf)
    for (int xc = 0; xc < W; xc += Sf) {
      std::vector<float> low(size_t(T) * T * 3);
      for (int j = 0; j < T; ++j)
        for (int i = 0; i < T; ++i)
          for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int m = 0; m < K; ++m)
              for (int l = 0; l < K; ++l) sum += source.at(xc - M + i * K + l, yc - M + j * K + m, c);
            low[(size_t(j) * T + i) * 3 + c] = float(sum / (K * K));
          }
      const image_template<float> answer = ai.predictImageFloat({T, T, 3, low.data()}, false, true);
      const int Ca = answer.numChannels;
      out.resize(size_t(W) * H * Ca);
      const auto I = [&](int i, int j) { return luma(&low[(size_t(j) * T + i) * 3]); };
      const auto P = [&](int i, int j, int c) { return double(answer.data[(size_t(j) * T + i) * Ca + c]); };
      for (int c = 0; c < Ca; ++c) {
        std::vector<double> a(size_t(T) * T), b(size_t(T) * T), meanA(a.size()), meanB(a.size());
        for (int j = 0; j < T; ++j)
          for (int i = 0; i < T; ++i) {
            const double mI = windowMean(T, i, j, r, I);
            const double mII = windowMean(T, i, j, r, [&](int x, int y) { return I(x, y) * I(x, y); });
            const double mP = windowMean(T, i, j, r, [&](int x, int y) { return P(x, y, c); });
            const double mIP = windowMean(T, i, j, r, [&](int x, int y) { return I(x, y) * P(x, y, c); });
            a[size_t(j) * T + i] = (mIP - mI * mP) / (mII - mI * mI + p.eps);
            b[size_t(j) * T + i] = mP - a[size_t(j) * T + i] * mI;
          }
        for (int j = 0; j < T; ++j)
          for (int i = 0; i < T; ++i) {
            meanA[size_t(j) * T + i] = windowMean(T, i, j, r, [&](int x, int y) { return a[size_t(y) * T + x]; });
            meanB[size_t(j) * T + i] = windowMean(T, i, j, r, [&](int x, int y) { return b[size_t(y) * T + x]; });
          }
        for (int y = yc; y < std::min(H, yc + Sf); ++y)
          for (int x = xc; x < std::min(W, xc + Sf); ++x) {
            const int X = M + x - xc, Y = M + y - yc;
            const double sa = K == 1 ? meanA[size_t(Y) * T + X] : sample(meanA, T, K, X, Y);
            const double sb = K == 1 ? meanB[size_t(Y) * T + X] : sample(meanB, T, K, X, Y);
            const double q = sa * luma(&source.pixels[(size_t(y) * W + x) * 3]) + sb;
            out[(size_t(y) * W + x) * Ca + c] = std::clamp(q, 0.0, 1.0);
          }
      }
    }
  return out;
}

// One tile (W, H ≤ Sf) and many, cores clipped to one pixel, odd sides, every factor of a
// close-up to a full-length photo; two window sizes, windows clipped at the tile border.
TEST(GuidedEnlargement, EqualsTheFastGuidedFilterDoneNaively) {
  struct Case {
    int width, height, tile, stride, factor;
  };
  const Case cases[] = {{8, 8, 16, 8, 1},   {37, 23, 16, 8, 1},   {17, 16, 16, 8, 2},   {5, 7, 16, 8, 2},
                        {61, 19, 12, 5, 3}, {53, 41, 16, 8, 4},   {41, 45, 16, 8, 5},   {100, 57, 16, 8, 7},
                        {65, 64, 16, 8, 8}, {121, 73, 12, 4, 11}, {230, 201, 16, 8, 25}};
  const GuidedFilterParameters windows[] = {kEdgeGuide, {1, 0.01f}};
  Wrapper blur(boxBlurNetwork()), grey(greyNetwork());
  for (Wrapper* net : {&blur, &grey})
    for (const GuidedFilterParameters& p : windows)
      for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << (net == &blur ? "blur " : "grey ") << tc.width << "x" << tc.height
                                        << " tile " << tc.tile << "/" << tc.stride << " factor " << tc.factor
                                        << " radius " << p.radius);
        Image source = randomImage(tc.width, tc.height, 31 * tc.width + tc.factor);
        net->ai.setGuidedEnlargement(true, p);
        const image_template<float> out =
            net->ai.predictByTilesImageFloat(source.view(), tc.tile, tc.stride, tc.factor, nullptr, nullptr);
        ASSERT_NE(out.data, nullptr) << net->ai.getErrorText(2048);
        const std::vector<float> got(out.data, out.data + out.elementCount());
        const std::vector<double> want = referenceGuided(net->ai, source, tc.tile, tc.stride, tc.factor, p);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (size_t e = 0; e < want.size(); ++e) worst = std::max(worst, std::fabs(got[e] - want[e]));
        EXPECT_LE(worst, 2e-4);  // single against double precision
      }
}

// A photo of dark background and bright skin with a sharp vertical edge at column `edge`,
// and the column where the skin channel of the enlarged answer first reaches 0.5 on row y.
struct EdgePhoto {
  Image photo;
  EdgePhoto(int w, int h, int edge) : photo(w, h, 3) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float* p = &photo.pixels[(size_t(y) * w + x) * 3];
        const bool skin = x >= edge;
        p[0] = skin ? 0.85f : 0.15f;
        p[1] = skin ? 0.6f : 0.25f;
        p[2] = skin ? 0.5f : 0.3f;
      }
  }
};

int halfwayColumn(image_template<float> out, int y) {
  for (int x = 0; x < out.width; ++x)
    if (out.data[(size_t(y) * out.width + x) * out.numChannels + 1] >= 0.5f) return x;
  return out.width;
}

// Enlarged by 8 and by 25, the guided mask's 50 % line lies within 2 px of the photo's edge on
// every row, where the smooth enlargement of the same blurred, shifted answer misses it by more.
TEST(GuidedEnlargement, MaskEdgeFollowsThePhotosEdge) {
  Wrapper net(blurredSkinNetwork());
  for (int K : {8, 25}) {
    const int S = 8, T = 16, width = 3 * S * K + 5, height = 2 * S * K + 3;
    // Off the network pixels' grid, in the second tile column.
    const int edge = S * K + 3 * K + K / 3;
    EdgePhoto scene(width, height, edge);
    for (bool guided : {true, false}) {
      SCOPED_TRACE(testing::Message() << "factor " << K << (guided ? " guided" : " smooth"));
      net.ai.setGuidedEnlargement(guided);
      const image_template<float> out = net.ai.predictByTilesImageFloat(scene.photo.view(), T, S, K, nullptr, nullptr);
      ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
      int worst = 0;
      for (int y = 0; y < height; ++y) worst = std::max(worst, std::abs(halfwayColumn(out, y) - edge));
      if (guided)
        EXPECT_LE(worst, 2);
      else
        EXPECT_GT(worst, 2);
    }
  }
}

// The box means every coefficient rests on, windows clipped at the border, a table of shapes.
TEST(GuidedEnlargement, BoxMeansOfClippedWindows) {
  const int shapes[][4] = {{1, 1, 1, 3}, {7, 5, 2, 1}, {13, 9, 3, 4}, {4, 11, 5, 0}};
  for (const auto& s : shapes) {
    const int W = s[0], H = s[1], C = s[2], r = s[3];
    SCOPED_TRACE(testing::Message() << W << "x" << H << "x" << C << " radius " << r);
    std::mt19937 rng(W * 100 + H);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> src(size_t(W) * H * C), dst(src.size());
    for (float& v : src) v = unit(rng);
    boxMeans(src.data(), W, H, C, r, dst.data());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < C; ++c) {
          double sum = 0.0;
          int count = 0;
          for (int j = std::max(y - r, 0); j <= std::min(y + r, H - 1); ++j)
            for (int i = std::max(x - r, 0); i <= std::min(x + r, W - 1); ++i, ++count)
              sum += src[(size_t(j) * W + i) * C + c];
          EXPECT_NEAR(dst[(size_t(y) * W + x) * C + c], sum / count, 1e-6);
        }
  }
}

}  // namespace
