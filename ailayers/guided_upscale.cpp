// The fast guided filter's coefficients at network resolution.
#include "guided_upscale.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <new>
#include <vector>

#include "parallel_for.h"

namespace {

// Rows begin … end − 1 of boxMeans.
void boxMeanRows(const float* src, int W, int H, int C, int r, float* dst, int begin, int end) {
  const size_t rowElements = static_cast<size_t>(W) * C;
  // Column sums of the window's rows, then their running sums along the row; in double, so
  // adding and dropping rows for a whole tile leaves no drift.
  std::vector<double> column(rowElements, 0.0), prefix(rowElements + C, 0.0);
  const auto addRow = [&](int y, double sign) {
    const float* row = src + static_cast<size_t>(y) * rowElements;
    for (size_t e = 0; e < rowElements; ++e) column[e] += sign * row[e];
  };
  for (int y = std::max(begin - r, 0); y <= std::min(begin + r, H - 1); ++y) addRow(y, 1.0);
  for (int y = begin; y < end; ++y) {
    if (y > begin && y + r < H) addRow(y + r, 1.0);
    if (y > begin && y - r - 1 >= 0) addRow(y - r - 1, -1.0);
    const int rows = std::min(y + r, H - 1) - std::max(y - r, 0) + 1;
    for (size_t e = 0; e < rowElements; ++e) prefix[e + C] = prefix[e] + column[e];
    float* out = dst + static_cast<size_t>(y) * rowElements;
    for (int x = 0; x < W; ++x) {
      const int first = std::max(x - r, 0), last = std::min(x + r, W - 1);
      const double scale = 1.0 / (static_cast<double>(rows) * (last - first + 1));
      const double* high = prefix.data() + static_cast<size_t>(last + 1) * C;
      const double* low = prefix.data() + static_cast<size_t>(first) * C;
      for (int c = 0; c < C; ++c) out[static_cast<size_t>(x) * C + c] = static_cast<float>((high[c] - low[c]) * scale);
    }
  }
}

// fn(begin, end) over row parts on every core; a part that runs out of memory makes the whole
// call throw std::bad_alloc once all parts are done.
template <typename Fn>
void rowsOnEveryCore(int rows, Fn fn) {
  std::atomic<bool> outOfMemory{false};
  parallelFor(rows, [&](int begin, int end) {
    try {
      fn(begin, end);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  });
  if (outOfMemory) throw std::bad_alloc();
}

}  // namespace

void boxMeans(const float* src, int W, int H, int C, int r, float* dst) {
  if (W <= 0 || H <= 0 || C <= 0) return;
  rowsOnEveryCore(H, [&](int begin, int end) { boxMeanRows(src, W, H, C, r, dst, begin, end); });
}

void guidedCoefficients(image_template<float> guide, image_template<float> answer, GuidedFilterParameters p, int x0,
                        int y0, image_template<float> a, image_template<float> b) {
  assert(guide.width == answer.width && guide.height == answer.height && "the guide and the answer differ in size");
  assert(x0 >= 0 && y0 >= 0 && x0 + a.width <= guide.width && y0 + a.height <= guide.height &&
         "the rectangle lies outside the images");
  const int r = p.radius, Cg = guide.numChannels, Ca = answer.numChannels;
  // The coefficients' mean over the rectangle reads them r around it, and each of those reads
  // the statistics r around it: beyond 2r from the rectangle nothing is needed. Windows are
  // clipped at the images' border only.
  const int left = std::max(x0 - 2 * r, 0), top = std::max(y0 - 2 * r, 0);
  const int W = std::min(x0 + a.width + 2 * r, guide.width) - left;
  const int H = std::min(y0 + a.height + 2 * r, guide.height) - top;
  // Per pixel: I, I², p_c …, I·p_c ….
  const int S = 2 + 2 * Ca;
  const size_t pixels = static_cast<size_t>(W) * H;
  std::vector<float> statistics(pixels * S), means(pixels * S);
  rowsOnEveryCore(H, [&](int begin, int end) {
    for (int y = begin; y < end; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t at = static_cast<size_t>(top + y) * guide.width + (left + x);
        const float I = guideLuma(guide.data + at * Cg, Cg);
        const float* q = answer.data + at * Ca;
        float* s = statistics.data() + (static_cast<size_t>(y) * W + x) * S;
        s[0] = I;
        s[1] = I * I;
        for (int c = 0; c < Ca; ++c) {
          s[2 + c] = q[c];
          s[2 + Ca + c] = I * q[c];
        }
      }
  });
  boxMeans(statistics.data(), W, H, S, r, means.data());
  // a = cov(I, p) / (var(I) + eps), b = mean(p) − a · mean(I), then their means: 2·Ca channels.
  const int K = 2 * Ca;
  std::vector<float>& coefficients = statistics;
  rowsOnEveryCore(H, [&](int begin, int end) {
    for (size_t i = static_cast<size_t>(begin) * W; i < static_cast<size_t>(end) * W; ++i) {
      const float* m = means.data() + i * S;
      float* k = coefficients.data() + i * K;
      const float variance = m[1] - m[0] * m[0];
      for (int c = 0; c < Ca; ++c) {
        const float slope = (m[2 + Ca + c] - m[0] * m[2 + c]) / (variance + p.eps);
        k[c] = slope;
        k[Ca + c] = m[2 + c] - slope * m[0];
      }
    }
  });
  boxMeans(coefficients.data(), W, H, K, r, means.data());
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const float* k = means.data() + (static_cast<size_t>(y0 - top + y) * W + (x0 - left + x)) * K;
      const size_t at = (static_cast<size_t>(y) * a.width + x) * Ca;
      for (int c = 0; c < Ca; ++c) {
        a.data[at + c] = k[c];
        b.data[at + c] = k[Ca + c];
      }
    }
}
