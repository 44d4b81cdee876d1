// Float resampling kernels of utils_image: box downscale, bilinear resampling and the
// non-destructive downscale / upsample pair. Arithmetic is single precision in a fixed
// order so that results are reproducible bit for bit.
#include "utils_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu_features.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(LM_X86_AVX)
#include <immintrin.h>
#endif

void imageDownscaleIntegral(image_template<float> source, image_template<float> destination, int k) {
  const int Wd = destination.width, Hd = destination.height;
  if (Wd == 0) return;
  assert(k >= 1 && "the downscale factor must be at least 1");
  assert(destination.numChannels == source.numChannels && "allocate the destination with the source's channel count");
  assert(Wd * k <= source.width && Hd * k <= source.height && "the destination is larger than source / k");
  const int W = source.width, C = source.numChannels;
  const float f = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
  for (int i = 0; i < Wd; ++i) {
    for (int j = 0; j < Hd; ++j) {
      for (int c = 0; c < C; ++c) {
        float sum = 0.0f;
        for (int l = 0; l < k; ++l) {
          for (int m = 0; m < k; ++m) {
            sum += source.data[(static_cast<size_t>(j * k + m) * W + (i * k + l)) * C + c];
          }
        }
        destination.data[(static_cast<size_t>(j) * Wd + i) * C + c] = sum * f;
      }
    }
  }
}

void imageDownscale(image_template<float> source, int k, image_template<float>& destination) {
  assert(k >= 1 && "the downscale factor must be at least 1");
  if (!destination.realloc(source.width / k, source.height / k, source.numChannels)) return;
  imageDownscaleIntegral(source, destination, k);
}

void imageUpscaleBilinear(const float* source, float* destination, int sourceWidth, int sourceHeight,
                          int destinationWidth, int destinationHeight, int numChannels) {
  imageUpscaleBilinearRect(source, sourceWidth, sourceHeight, destinationWidth, destinationHeight, numChannels, 0, 0,
                           destinationWidth, destinationHeight, destination,
                           static_cast<size_t>(destinationWidth) * numChannels);
}

namespace {
// The column taps and weights of a bilinear row are worked out for this many columns at once.
constexpr int kBlock = 256;

// Taps and weight of destination columns j0 … j0 + n − 1 for a horizontal scale sx.
void columnTaps(int j0, int n, float sx, int Ws, int C, size_t* tap0, size_t* tap1, float* weight) {
  for (int b = 0; b < n; ++b) {
    const float x = static_cast<float>(j0 + b) * sx - 0.25f;
    const int xf = static_cast<int>(std::floor(x));
    tap0[b] = static_cast<size_t>(std::min(std::max(xf, 0), Ws - 1)) * C;
    tap1[b] = static_cast<size_t>(std::min(xf + 1, Ws - 1)) * C;
    weight[b] = x - static_cast<float>(xf);  // from the unclamped floor: left of 0 repeats column 0
  }
}

float columnScale(int sourceWidth, int destinationWidth) {
  return static_cast<float>(sourceWidth) / static_cast<float>(destinationWidth);
}
}  // namespace

BilinearColumns bilinearColumns(int sourceWidth, int destinationWidth, int numChannels, int left, int w) {
  BilinearColumns columns{sourceWidth, destinationWidth, numChannels, left, w, {}, {}, {}};
  columns.tap0.resize(w);
  columns.tap1.resize(w);
  columns.weight.resize(w);
  if (sourceWidth >= 1 && destinationWidth >= 1)
    columnTaps(left, w, columnScale(sourceWidth, destinationWidth), sourceWidth, numChannels, columns.tap0.data(),
               columns.tap1.data(), columns.weight.data());
  return columns;
}

#if defined(__SSE2__)
namespace {

// Bilinear pixels b … count − 1 of a row of 3-channel pixels, each pixel's three channels in
// one vector: the same products and sums in the same order as the plain loop below, so equal
// bit for bit. A vector reads one element past a pixel's right tap and writes one past the
// pixel (the next pixel's first, written again after it): it stops before a right tap in the
// last source column (whose extra element may lie past the source) and before the last pixel.
// Returns the first pixel it left.
int blendPixels3(const float* row0, const float* row1, const size_t* tap0, const size_t* tap1, const float* weight,
                 float ly, int b, int count, size_t lastColumn, float* pixel) {
  for (; b < count && tap1[b] < lastColumn; ++b) {
    const float lx = weight[b];
    const __m128 a00 = _mm_loadu_ps(row0 + tap0[b]), a01 = _mm_loadu_ps(row0 + tap1[b]);
    const __m128 a10 = _mm_loadu_ps(row1 + tap0[b]), a11 = _mm_loadu_ps(row1 + tap1[b]);
    __m128 v = _mm_add_ps(_mm_mul_ps(a10, _mm_set1_ps((1.0f - lx) * ly)),
                          _mm_mul_ps(a00, _mm_set1_ps((1.0f - ly) * (1.0f - lx))));
    v = _mm_add_ps(v, _mm_mul_ps(a01, _mm_set1_ps(lx * (1.0f - ly))));
    v = _mm_add_ps(v, _mm_mul_ps(a11, _mm_set1_ps(ly * lx)));
    _mm_storeu_ps(pixel + static_cast<size_t>(b) * 3, v);
  }
  return b;
}

#if defined(LM_X86_AVX)
__attribute__((target("avx"))) inline __m256 pair(const float* first, const float* second) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(first)), _mm_loadu_ps(second), 1);
}

// Two pixels at a time, one in each half of a 256-bit vector, on processors that have them
// (cpuHasAvx). The weights are made in the vector with the plain loop's products, so each
// half is blendPixels3's pixel bit for bit. The taps never
// decrease, so the second pixel's right tap bounds both.
__attribute__((target("avx"))) int blendPixelPairs3(const float* row0, const float* row1, const size_t* tap0,
                                                    const size_t* tap1, const float* weight, float ly, int count,
                                                    size_t lastColumn, float* pixel) {
  const __m256 vly = _mm256_set1_ps(ly), oneMinusLy = _mm256_set1_ps(1.0f - ly), one = _mm256_set1_ps(1.0f);
  int b = 0;
  for (; b + 1 < count && tap1[b + 1] < lastColumn; b += 2) {
    const __m256 lx =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(weight + b)), _mm_broadcast_ss(weight + b + 1), 1);
    const __m256 oneMinusLx = _mm256_sub_ps(one, lx);
    const __m256 a00 = pair(row0 + tap0[b], row0 + tap0[b + 1]), a01 = pair(row0 + tap1[b], row0 + tap1[b + 1]);
    const __m256 a10 = pair(row1 + tap0[b], row1 + tap0[b + 1]), a11 = pair(row1 + tap1[b], row1 + tap1[b + 1]);
    __m256 v = _mm256_add_ps(_mm256_mul_ps(a10, _mm256_mul_ps(oneMinusLx, vly)),
                             _mm256_mul_ps(a00, _mm256_mul_ps(oneMinusLy, oneMinusLx)));
    v = _mm256_add_ps(v, _mm256_mul_ps(a01, _mm256_mul_ps(lx, oneMinusLy)));
    v = _mm256_add_ps(v, _mm256_mul_ps(a11, _mm256_mul_ps(vly, lx)));
    float* out = pixel + static_cast<size_t>(b) * 3;
    _mm_storeu_ps(out, _mm256_castps256_ps128(v));
    _mm_storeu_ps(out + 3, _mm256_extractf128_ps(v, 1));
  }
  return b;
}
#endif

// Pixels 0 … count − 1 as far as the vectors go (see blendPixels3); returns the first pixel left.
int blendRow3(const float* row0, const float* row1, const size_t* tap0, const size_t* tap1, const float* weight,
              float ly, int count, size_t lastColumn, float* pixel) {
  int b = 0;
#if defined(LM_X86_AVX)
  if (cpuHasAvx()) b = blendPixelPairs3(row0, row1, tap0, tap1, weight, ly, count, lastColumn, pixel);
#endif
  return blendPixels3(row0, row1, tap0, tap1, weight, ly, b, count, lastColumn, pixel);
}

}  // namespace
#endif

void imageUpscaleBilinearRect(const float* source, int sourceWidth, int sourceHeight, int destinationWidth,
                              int destinationHeight, int numChannels, int left, int top, int w, int h, float* out,
                              size_t outRowStride, const BilinearColumns* columns) {
  const int Ws = sourceWidth, Hs = sourceHeight, Wd = destinationWidth, Hd = destinationHeight;
  const int C = numChannels;
  // An empty source has no pixel to take a tap from.
  if (Hd < 1 || Wd < 1 || Ws < 1 || Hs < 1) return;
  assert(left >= 0 && top >= 0 && left + w <= Wd && top + h <= Hd && "the rectangle lies outside the destination");
  assert((!columns || (columns->sourceWidth == Ws && columns->destinationWidth == Wd && columns->numChannels == C &&
                       columns->left == left && columns->w == w)) &&
         "the columns were made for another rectangle");
  const float sy = static_cast<float>(Hs) / static_cast<float>(Hd);
  // The column taps and weights are the same for every row: they are worked out once per
  // block of columns (unless given), which is then filled row by row.
  size_t ownTap0[kBlock], ownTap1[kBlock];
  float ownWeight[kBlock];
  for (int j0 = left; j0 < left + w; j0 += kBlock) {
    const int n = std::min(kBlock, left + w - j0);
    const size_t* tap0 = ownTap0;
    const size_t* tap1 = ownTap1;
    const float* weight = ownWeight;
    if (columns) {
      tap0 = columns->tap0.data() + (j0 - left);
      tap1 = columns->tap1.data() + (j0 - left);
      weight = columns->weight.data() + (j0 - left);
    } else {
      columnTaps(j0, n, columnScale(Ws, Wd), Ws, C, ownTap0, ownTap1, ownWeight);
    }
    for (int i = top; i < top + h; ++i) {
      const float y = static_cast<float>(i) * sy - 0.25f;
      const int y0 = std::max(0, static_cast<int>(std::floor(y)));
      const float ly = y - static_cast<float>(y0);  // negative above row 0: extrapolates
      const float* row0 = source + static_cast<size_t>(std::min(y0, Hs - 1)) * Ws * C;
      const float* row1 = source + static_cast<size_t>(std::min(y0 + 1, Hs - 1)) * Ws * C;
      float* pixel = out + static_cast<size_t>(i - top) * outRowStride + static_cast<size_t>(j0 - left) * C;
      int b = 0;
#if defined(__SSE2__)
      if (C == 3) {
        b = blendRow3(row0, row1, tap0, tap1, weight, ly, n - 1, (static_cast<size_t>(Ws) - 1) * 3, pixel);
        pixel += static_cast<size_t>(b) * 3;
      }
#endif
      for (; b < n; ++b, pixel += C) {
        const float lx = weight[b];
        const float *a00 = row0 + tap0[b], *a01 = row0 + tap1[b], *a10 = row1 + tap0[b], *a11 = row1 + tap1[b];
        for (int c = 0; c < C; ++c) {
          float v = a10[c] * ((1.0f - lx) * ly) + a00[c] * ((1.0f - ly) * (1.0f - lx));
          v = v + a01[c] * (lx * (1.0f - ly));
          v = v + a11[c] * (ly * lx);
          pixel[c] = v;
        }
      }
    }
  }
}

namespace {

// Boxes of one destination row summed side by side (3 channels, the photo's case).
constexpr int kBoxesAtOnce = 4;

// Mean of one box: channel by channel, the box's columns in turn, each column top to bottom.
// Every sum below runs in this order, so the results are equal bit for bit.
void boxMean(const float* const* rows, int k, int C, const size_t* box, float f, float* pixel) {
  for (int c = 0; c < C; ++c) {
    float sum = 0.0f;
    for (int l = 0; l < k; ++l)
      for (int m = 0; m < k; ++m) sum += rows[m][box[l] + c];
    pixel[c] = sum * f;
  }
}

// The same for kBoxesAtOnce boxes of 3 channels. A sum is one long chain of dependent
// additions; twelve independent chains side by side keep the adder busy, which makes the
// reduction bound by memory instead of by the latency of one addition (about 2x at k = 7).
void boxMeans3(const float* const* rows, int k, const size_t* const* boxes, float f, float* const* pixels) {
  float s[kBoxesAtOnce][3] = {};
  for (int l = 0; l < k; ++l) {
    const size_t b0 = boxes[0][l], b1 = boxes[1][l], b2 = boxes[2][l], b3 = boxes[3][l];
    for (int m = 0; m < k; ++m) {
      const float* row = rows[m];
      s[0][0] += row[b0], s[0][1] += row[b0 + 1], s[0][2] += row[b0 + 2];
      s[1][0] += row[b1], s[1][1] += row[b1 + 1], s[1][2] += row[b1 + 2];
      s[2][0] += row[b2], s[2][1] += row[b2 + 1], s[2][2] += row[b2 + 2];
      s[3][0] += row[b3], s[3][1] += row[b3 + 1], s[3][2] += row[b3 + 2];
    }
  }
  for (int b = 0; b < kBoxesAtOnce; ++b)
    for (int c = 0; c < 3; ++c) pixels[b][c] = s[b][c] * f;
}

}  // namespace

void imageDownscaleClamped(image_template<float> source, int x0, int y0, int k, image_template<float> destination,
                           int rowBegin, int rowEnd, image_template<float> grid) {
  assert(k >= 1 && "the downscale factor must be at least 1");
  assert(destination.numChannels == source.numChannels && "allocate the destination with the source's channel count");
  assert(source.width > 0 && source.height > 0 && "an empty source has no edge pixel to repeat");
  assert((!grid.data || (grid.width == source.width / k && grid.height == source.height / k &&
                         grid.numChannels == source.numChannels && x0 % k == 0 && y0 % k == 0)) &&
         "the grid holds the source's whole boxes from (0, 0), and the tile lies on it");
  const int W = source.width, H = source.height, C = source.numChannels, Wd = destination.width;
  const float f = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
  // Element offset of every tile column within a source row, clamped to the row.
  std::vector<size_t> columns(static_cast<size_t>(Wd) * k);
  for (size_t t = 0; t < columns.size(); ++t)
    columns[t] = static_cast<size_t>(std::clamp(x0 + static_cast<int>(t), 0, W - 1)) * C;
  const auto sourceRow = [&](int tileRow) { return static_cast<size_t>(std::clamp(y0 + tileRow, 0, H - 1)); };
  // Clamped coordinates never decrease, so two boxes with equal first and last source
  // coordinates read the same pixels: beyond the border only the first box is summed, the
  // others copy it.
  const auto sameColumns = [&](int i) {
    return i > 0 && columns[static_cast<size_t>(i) * k] == columns[static_cast<size_t>(i - 1) * k] &&
           columns[static_cast<size_t>(i) * k + k - 1] == columns[static_cast<size_t>(i - 1) * k + k - 1];
  };
  std::vector<int> summed;
  summed.reserve(Wd);
  for (int i = 0; i < Wd; ++i)
    if (!sameColumns(i)) summed.push_back(i);
  // Boxes gridBegin … gridEnd − 1 of a row are whole boxes of the grid (in rows that are).
  const int gridBegin = grid.data ? std::clamp(-x0 / k, 0, Wd) : 0;
  const int gridEnd = grid.data ? std::clamp((grid.width * k - x0) / k, gridBegin, Wd) : 0;
  const auto gridRow = [&](int j) {
    const int top = y0 + j * k;
    return grid.data && top >= 0 && top + k <= grid.height * k ? top / k : -1;
  };
  const size_t summedFromGrid =
      static_cast<size_t>(std::lower_bound(summed.begin(), summed.end(), gridBegin) - summed.begin());
  const size_t summedAfterGrid =
      static_cast<size_t>(std::lower_bound(summed.begin(), summed.end(), gridEnd) - summed.begin());
  std::vector<const float*> rows(k);
  for (int j = rowBegin; j < rowEnd; ++j) {
    float* out = destination.data + static_cast<size_t>(j) * Wd * C;
    if (j > rowBegin && sourceRow(j * k) == sourceRow((j - 1) * k) &&
        sourceRow(j * k + k - 1) == sourceRow((j - 1) * k + k - 1)) {
      std::memcpy(out, out - static_cast<size_t>(Wd) * C, static_cast<size_t>(Wd) * C * sizeof(float));
      continue;
    }
    for (int m = 0; m < k; ++m) rows[m] = source.data + sourceRow(j * k + m) * W * C;
    const auto box = [&](size_t d) { return columns.data() + static_cast<size_t>(summed[d]) * k; };
    const auto pixel = [&](size_t d) { return out + static_cast<size_t>(summed[d]) * C; };
    // Summed boxes d … dEnd − 1.
    const auto sum = [&](size_t d, size_t dEnd) {
      for (; C == 3 && d + kBoxesAtOnce <= dEnd; d += kBoxesAtOnce) {
        const size_t* boxes[kBoxesAtOnce] = {box(d), box(d + 1), box(d + 2), box(d + 3)};
        float* pixels[kBoxesAtOnce] = {pixel(d), pixel(d + 1), pixel(d + 2), pixel(d + 3)};
        boxMeans3(rows.data(), k, boxes, f, pixels);
      }
      for (; d < dEnd; ++d) boxMean(rows.data(), k, C, box(d), f, pixel(d));
    };
    const int g = gridRow(j);
    if (g >= 0 && gridEnd > gridBegin) {
      const float* cut = grid.data + (static_cast<size_t>(g) * grid.width + (x0 + gridBegin * k) / k) * C;
      std::memcpy(out + static_cast<size_t>(gridBegin) * C, cut,
                  static_cast<size_t>(gridEnd - gridBegin) * C * sizeof(float));
      sum(0, summedFromGrid);
      sum(summedAfterGrid, summed.size());
    } else {
      sum(0, summed.size());
    }
    for (int i = 1; i < Wd; ++i)
      if (sameColumns(i))
        std::memcpy(out + static_cast<size_t>(i) * C, out + static_cast<size_t>(i - 1) * C, C * sizeof(float));
  }
}

void imageNonDestructiveDownscale(image_template<float> source, int k, image_template<float>& low,
                                  image_template<float>& residue) {
  assert(k >= 1 && "the downscale factor must be at least 1");
  const int W = source.width, H = source.height, C = source.numChannels;
  if (!low.realloc(W / k, H / k, C)) return;
  if (!residue.realloc(W, H, C)) {
    low.deallocate();
    return;
  }
  imageDownscaleIntegral(source, low, k);
  imageUpscaleBilinear(low.data, residue.data, low.width, low.height, W, H, C);
  imageAdd(residue, source);
}

image_template<float> imageArrNonDestructiveUpsample(image_template<float> low, image_template<float> residue, int k) {
  assert(k >= 1 && "the upsample factor must be at least 1");
  image_template<float> result{};
  if (!result.allocate(k * low.width, k * low.height, low.numChannels)) return result;
  imageUpscaleBilinear(low.data, result.data, low.width, low.height, result.width, result.height, low.numChannels);
  if (!residue.data) return result;
  imageAddVC(result, residue);
  return result;
}

void imageAdd(image_template<float> imageA, image_template<float> imageB) {
  assert(imageA.width == imageB.width && imageA.height == imageB.height && imageA.numChannels == imageB.numChannels);
  const size_t n = imageA.elementCount();
  for (size_t e = 0; e < n; ++e) imageA.data[e] -= imageB.data[e];
}

void imageAddVC(image_template<float> imageA, image_template<float> imageB) {
  assert(imageA.width == imageB.width && imageA.height == imageB.height);
  const size_t pixels = static_cast<size_t>(imageA.width) * static_cast<size_t>(imageA.height);
  const int CA = imageA.numChannels, CB = imageB.numChannels;
  const int shared = std::min(CA, CB);
  for (size_t p = 0; p < pixels; ++p) {
    float* a = imageA.data + p * CA;
    const float* b = imageB.data + p * CB;
    for (int c = 0; c < shared; ++c) a[c] -= b[c];
  }
}
