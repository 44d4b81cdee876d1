// Plain C++ reference of every kernel's arithmetic, written for clarity, not speed.
// Images are interleaved W × H × C float tensors, element (x, y, c) at (y·W + x)·C + c.
//
// Sections: tensor, convolutions, pooling and resampling, element-wise and data
// movement, group normalisation, image filters, composite blur layers.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

namespace ref {

// ----------------------------------------------------------------------------- tensor

struct Tensor {
  // Width, height and channel count. A tensor built with the three-argument constructor holds
  // exactly w·h·c values, zero-filled, and the default tensor is 0 × 0 × 0 with an empty v.
  int w = 0, h = 0, c = 0;
  std::vector<float> v;
  Tensor() = default;
  Tensor(int width, int height, int channels)
      : w(width), h(height), c(channels), v(size_t(width) * height * channels) {}
  // The row index is widened to size_t before multiplying, so large images do not overflow int.
  // Example: W = 4, C = 3, element (1, 2, 0) sits at (2·4 + 1)·3 + 0 = 27.
  float& at(int x, int y, int ch) { return v[(size_t(y) * w + x) * c + ch]; }
  float at(int x, int y, int ch) const { return v[(size_t(y) * w + x) * c + ch]; }
};

// Chooses the function by its four-character code, spaces included. Any code other than "line"
// that is not matched trips the assert in debug builds; with NDEBUG it returns x unchanged.
inline float activate(const std::string& code, float x) {
  if (code == "relu") return x >= 0 ? x : 0;
  // Negative inputs map to exp(x) − 1, so outputs never drop below −1 and the curve meets the
  // identity at 0.
  if (code == "elu ") return x >= 0 ? x : std::exp(x) - 1;
  // The two leaky variants differ only in the negative slope: 0.3 here, 0.1 below.
  if (code == "lre3") return x >= 0 ? x : x * 0.3f;
  if (code == "lre1") return x >= 0 ? x : x * 0.1f;
  // The sigmoid applies to every x, with no sign branch.
  if (code == "sigm") return 1 / (1 + std::exp(-x));
  assert(code == "line" && "activation code without a reference");
  return x;
}

// --------------------------------------------------------------------- convolutions

struct ConvShape {
  int filterWidth, filterHeight, stride, dilation;
  bool strideOffsetMode;  // centre strided windows at x·S + (S − FW%2)/2 instead of x·S + S/2
  std::string activation;
  // Offset of the first window centre. Example: stride 2, FW 3 gives (2 − 1)/2 = 0 in offset mode
  // and 2/2 = 1 otherwise. With stride 1 both modes give 0.
  int offset() const { return strideOffsetMode ? (stride - filterWidth % 2) / 2 : stride / 2; }
};

// Calls tap(dx, dy, sx, sy) for every window tap of output (x, y) that lies inside the source;
// dx, dy are filter columns/rows counted from 0.
template <class Tap>
void forEachTap(const Tensor& in, const ConvShape& s, int x, int y, Tap tap) {
  // Window centre in the source for output (x, y). The same offset is used on both axes, taken
  // from filterWidth.
  const int cx = x * s.stride + s.offset(), cy = y * s.stride + s.offset();
  // Taps run from −FH/2 to (FH − 1)/2: −1..1 for FH = 3, and −2..1 for FH = 4, so even filters
  // reach one row further up (and one column further left).
  for (int ky = -(s.filterHeight / 2); ky <= (s.filterHeight - 1) / 2; ++ky) {
    const int sy = cy + ky * s.dilation;
    // Taps outside the source are skipped, which acts as zero padding.
    if (sy < 0 || sy >= in.h) continue;
    for (int kx = -(s.filterWidth / 2); kx <= (s.filterWidth - 1) / 2; ++kx) {
      const int sx = cx + kx * s.dilation;
      if (sx < 0 || sx >= in.w) continue;
      // Shifts the centred offsets to 0-based filter indices. For FW = 3, kx = −1 becomes column
      // 0.
      tap(kx + s.filterWidth / 2, ky + s.filterHeight / 2, sx, sy);
    }
  }
}

// Weights ((o·FH + ky)·FW + kx)·C + c. A 1×1 filter reads (x·S, y·S) with no centring.
inline Tensor conv2d(const Tensor& in, const std::vector<float>& w, const std::vector<float>& b, int outChannels,
                     ConvShape s) {
  // Output sizes are floored, e.g. a 9-wide input at stride 2 gives 4 columns.
  Tensor out(in.w / s.stride, in.h / s.stride, outChannels);
  if (s.filterWidth == 1 && s.filterHeight == 1) s.strideOffsetMode = false;
  const bool pointWise = s.filterWidth == 1 && s.filterHeight == 1;
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int o = 0; o < outChannels; ++o) {
        // Accumulates in double so the reference keeps more precision than a float sum.
        double sum = 0;
        auto tap = [&](int kx, int ky, int sx, int sy) {
          for (int c = 0; c < in.c; ++c)
            sum += double(in.at(sx, sy, c)) * w[((size_t(o) * s.filterHeight + ky) * s.filterWidth + kx) * in.c + c];
        };
        // A 1 × 1 filter reads (x·S, y·S) directly. Since out.w = in.w / S, that position always
        // lies inside the source.
        if (pointWise)
          tap(0, 0, x * s.stride, y * s.stride);
        else
          forEachTap(in, s, x, y, tap);
        // The bias is added after the whole window is summed, then the activation is applied to
        // the float result.
        out.at(x, y, o) = activate(s.activation, float(sum + b[o]));
      }
  return out;
}

// Weights (ky·FW + kx)·C + c, one filter per channel.
inline Tensor depthwise(const Tensor& in, const std::vector<float>& w, const std::vector<float>& b,
                        const ConvShape& s) {
  // Channel count is kept, with one filter and one bias per channel.
  Tensor out(in.w / s.stride, in.h / s.stride, in.c);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < in.c; ++c) {
        double sum = 0;
        forEachTap(in, s, x, y, [&](int kx, int ky, int sx, int sy) {
          sum += double(in.at(sx, sy, c)) * w[(size_t(ky) * s.filterWidth + kx) * in.c + c];
        });
        out.at(x, y, c) = activate(s.activation, float(sum + b[c]));
      }
  return out;
}

// Depth-wise weights (ky·FW + kx)·Cin + c, then point-wise weights o·Cin + c.
inline Tensor separable(const Tensor& in, const std::vector<float>& dw, const std::vector<float>& pw,
                        const std::vector<float>& b, int outChannels, const ConvShape& s) {
  // The depth-wise step uses zero biases and the "line" identity, so bias and activation are
  // applied only once, after the point-wise step.
  const Tensor depth = depthwise(in, dw, std::vector<float>(in.c, 0.0f),
                                 {s.filterWidth, s.filterHeight, s.stride, s.dilation, s.strideOffsetMode, "line"});
  Tensor out(depth.w, depth.h, outChannels);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int o = 0; o < outChannels; ++o) {
        // The point-wise sum starts from the bias instead of adding it afterwards.
        double sum = b[o];
        for (int c = 0; c < in.c; ++c) sum += double(depth.at(x, y, c)) * pw[size_t(o) * in.c + c];
        out.at(x, y, o) = activate(s.activation, float(sum));
      }
  return out;
}

// Weights i·Cout + o over the flattened input.
inline Tensor dense(const Tensor& in, const std::vector<float>& w, const std::vector<float>& b, int outChannels,
                    const std::string& activation) {
  // The output is always 1 × 1 × outChannels, whatever the input shape, and the input is read in
  // its interleaved order.
  Tensor out(1, 1, outChannels);
  for (int o = 0; o < outChannels; ++o) {
    double sum = b[o];
    // Example: with outChannels = 4, input element i = 2 and output o = 1 use weight 2·4 + 1 = 9.
    for (size_t i = 0; i < in.v.size(); ++i) sum += double(in.v[i]) * w[i * outChannels + o];
    out.v[o] = activate(activation, float(sum));
  }
  return out;
}

// ------------------------------------------------------------ pooling and resampling

// 2×2 window at (2x, 2y); max or mean.
inline Tensor pool2(const Tensor& in, bool maximum) {
  // Odd sizes are floored: a 5-wide input gives 2 columns from source columns 0–3, and column 4 is
  // dropped.
  Tensor out(in.w / 2, in.h / 2, in.c);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < in.c; ++c) {
        const float a = in.at(2 * x, 2 * y, c), b = in.at(2 * x + 1, 2 * y, c);
        const float d = in.at(2 * x, 2 * y + 1, c), e = in.at(2 * x + 1, 2 * y + 1, c);
        out.at(x, y, c) = maximum ? std::max(std::max(a, b), std::max(d, e)) : (a + b + d + e) * 0.25f;
      }
  return out;
}

// Stride-1 average pooling: 2×2 towards right and down, or 3×3 around; neighbours clamped.
inline Tensor averagePoolStride1(const Tensor& in, int poolSize) {
  Tensor out(in.w, in.h, in.c);
  // A poolSize of 3 spans −1..1. Any other value spans 0..1, i.e. the 2×2 window to the right and
  // down.
  const int from = poolSize == 3 ? -1 : 0, to = 1;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int c = 0; c < in.c; ++c) {
        double sum = 0;
        for (int dy = from; dy <= to; ++dy)
          for (int dx = from; dx <= to; ++dx)
            sum += in.at(std::clamp(x + dx, 0, in.w - 1), std::clamp(y + dy, 0, in.h - 1), c);
        // 0.11111111 is 1/9 for the 3×3 window.
        out.at(x, y, c) = float(sum * (poolSize == 3 ? 0.11111111 : 0.25));
      }
  return out;
}

// Reduces each channel over all pixels to a single value, giving a 1 × 1 × C result.
inline Tensor globalPool(const Tensor& in, bool maximum) {
  Tensor out(1, 1, in.c);
  for (int c = 0; c < in.c; ++c) {
    double sum = 0;
    // The maximum is seeded from the first pixel, so all-negative channels still give their true
    // maximum.
    float best = in.at(0, 0, c);
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < in.w; ++x) sum += in.at(x, y, c), best = std::max(best, in.at(x, y, c));
    // Mean is the double sum divided by h and then by w.
    out.v[c] = maximum ? best : float(sum / in.h / in.w);
  }
  return out;
}

// Each source pixel becomes a 2×2 block: output (x, y) reads (x/2, y/2).
inline Tensor upsampleNearest(const Tensor& in) {
  Tensor out(in.w * 2, in.h * 2, in.c);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < in.c; ++c) out.at(x, y, c) = in.at(x / 2, y / 2, c);
  return out;
}

// The nearer source pixel weighs 3/4, the neighbour on the side of the output pixel 1/4, clamped.
inline Tensor upsampleBilinear(const Tensor& in) {
  Tensor out(in.w * 2, in.h * 2, in.c);
  // An odd output index takes the next source pixel (i/2 + 1) and an even one the previous (i/2 −
  // 1), clamped. Example: x = 4 pairs source 2 with 1, x = 5 pairs 2 with 3, and x = 0 pairs 0
  // with 0, which copies the edge pixel.
  auto neighbour = [](int i, int size) { return std::clamp(i % 2 ? i / 2 + 1 : i / 2 - 1, 0, size - 1); };
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const int x1 = x / 2, y1 = y / 2, x2 = neighbour(x, in.w), y2 = neighbour(y, in.h);
      for (int c = 0; c < in.c; ++c)
        out.at(x, y, c) =
            (9 * in.at(x1, y1, c) + 3 * in.at(x1, y2, c) + 3 * in.at(x2, y1, c) + in.at(x2, y2, c)) * 0.0625f;
    }
  return out;
}

// ----------------------------------------------------- element-wise and data movement

template <class F>
Tensor map(const Tensor& in, F f) {
  // Copying the input keeps its shape, so only the values change.
  Tensor out = in;
  for (float& x : out.v) x = f(x);
  return out;
}

template <class F>
Tensor zip(const Tensor& a, const Tensor& b, F f) {
  Tensor out = a;
  // b is repeated by index modulo its size. A 1 × 1 × C b against a C-channel a therefore pairs
  // each element with its own channel.
  for (size_t i = 0; i < out.v.size(); ++i) out.v[i] = f(a.v[i], b.v[i % b.v.size()]);
  return out;
}

// The second input's channels repeat across the first's.
inline Tensor multiply(const Tensor& a, const Tensor& b) {
  Tensor out = a;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x)
      for (int c = 0; c < a.c; ++c) out.at(x, y, c) = a.at(x, y, c) * b.at(x, y, c % b.c);
  return out;
}

inline Tensor concatenate(const std::vector<const Tensor*>& inputs) {
  int channels = 0;
  for (const Tensor* t : inputs) channels += t->c;
  // The output takes its width and height from the first input, so inputs must be non-empty and
  // share that size.
  Tensor out(inputs[0]->w, inputs[0]->h, channels);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      int o = 0;
      for (const Tensor* t : inputs)
        for (int c = 0; c < t->c; ++c) out.at(x, y, o++) = t->at(x, y, c);
    }
  return out;
}

// Copies channels [first, end) and renumbers them from 0.
inline Tensor split(const Tensor& in, int first, int end) {
  Tensor out(in.w, in.h, end - first);
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int c = first; c < end; ++c) out.at(x, y, c - first) = in.at(x, y, c);
  return out;
}

inline Tensor reshape(const Tensor& in, int w, int h, int c) {
  Tensor out(w, h, c);
  // The element order is kept, so the new dimensions only change how at() reads the values. Their
  // product should match the input's size.
  out.v = in.v;
  return out;
}

inline Tensor tile(const Tensor& in, int w, int h, int c) {
  Tensor out(w, h, c);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int ch = 0; ch < c; ++ch) out.at(x, y, ch) = in.at(x % in.w, y % in.h, ch % in.c);
  return out;
}

// out(x, y, ch) = in(ch, y, x).
inline Tensor transpose(const Tensor& in) {
  // Width and channels swap places; height stays.
  Tensor out(in.c, in.h, in.w);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int ch = 0; ch < out.c; ++ch) out.at(x, y, ch) = in.at(ch, y, x);
  return out;
}

// out(0, y, ch) = Σm a(0, y, m) · b(0, m, ch): 1 × a.h × b.c.
inline Tensor matmul(const Tensor& a, const Tensor& b) {
  // Only column x = 0 of each input is read. a.c is the shared dimension and must not exceed b.h.
  Tensor out(1, a.h, b.c);
  for (int y = 0; y < a.h; ++y)
    for (int ch = 0; ch < b.c; ++ch) {
      double sum = 0;
      for (int m = 0; m < a.c; ++m) sum += double(a.at(0, y, m)) * b.at(0, m, ch);
      out.at(0, y, ch) = float(sum);
    }
  return out;
}

// ---------------------------------------------------------------- group normalisation

// Groups of C / groups channels (a last, smaller group takes any remainder):
// (x − group mean) · scale / sqrt(group variance + 0.01) + offset.
inline Tensor groupNorm(const Tensor& in, int groups, const std::vector<float>& scales,
                        const std::vector<float>& offsets) {
  // C / groups is floored, at least 1, and groups ≤ 0 counts as 1. Example: C = 10, groups = 3
  // gives size 3 and groups [0,3), [3,6), [6,9), [9,10), i.e. four groups.
  const int groupSize = std::max(1, in.c / std::max(groups, 1));
  const double pixels = double(in.w) * in.h;
  Tensor out = in;
  for (int start = 0; start < in.c; start += groupSize) {
    const int end = std::min(start + groupSize, in.c);
    double mean = 0;
    for (int c = start; c < end; ++c)
      for (int p = 0; p < in.w * in.h; ++p) mean += in.v[size_t(p) * in.c + c];
    // The mean is taken over every pixel of every channel in the group.
    mean /= pixels * (end - start);
    double variance = 0;
    for (int c = start; c < end; ++c)
      for (int p = 0; p < in.w * in.h; ++p) variance += std::pow(in.v[size_t(p) * in.c + c] - mean, 2);
    // This is the population variance: divided by the count, not count − 1.
    variance /= pixels * (end - start);
    for (int c = start; c < end; ++c)
      for (int p = 0; p < in.w * in.h; ++p) {
        float& x = out.v[size_t(p) * in.c + c];
        // Scale and offset are per channel even though the statistics are per group. The 0.01
        // inside the root keeps flat groups finite.
        x = float((x - mean) * scales[c] / std::sqrt(variance + 0.01) + offsets[c]);
      }
  }
  return out;
}

// --------------------------------------------------------------------- image filters

// One recursive pass over a line of n values (stride apart), forward then backward,
// v = in·k + s·(1 − k) clamped to in ± threshold; the backward pass runs over the forward result.
inline void iirLine(float* line, int n, int stride, float k, float threshold) {
  // Seeding the state with the first value makes the first step return that value unchanged.
  float s = line[0];
  auto step = [&](int i) {
    const float in = line[size_t(i) * stride];
    // The clamp keeps each output within threshold of its own input. Threshold 0 leaves the line
    // unchanged, and k = 1 applies no smoothing.
    s = std::clamp(in * k + s * (1 - k), in - threshold, in + threshold);
    line[size_t(i) * stride] = s;
  };
  for (int i = 0; i < n; ++i) step(i);
  // The backward pass starts from the state left at the end of the forward pass and overwrites the
  // forward result in place.
  for (int i = n - 1; i >= 0; --i) step(i);
}

inline Tensor iirHorizontal(Tensor t, float k, float threshold) {
  for (int y = 0; y < t.h; ++y)
    for (int c = 0; c < t.c; ++c) iirLine(&t.at(0, y, c), t.w, t.c, k, threshold);
  return t;
}

inline Tensor iirVertical(Tensor t, float k, float threshold) {
  for (int x = 0; x < t.w; ++x)
    for (int c = 0; c < t.c; ++c) iirLine(&t.at(x, 0, c), t.h, t.w * t.c, k, threshold);
  return t;
}

// The blur layers' coefficient from their first argument r.
inline float iirCoefficient(float r) { return std::min(float(std::tan((M_PI / 2) / (r * 0.7f + 1))), 0.9999f); }

// RGB channels only; further channels are copied.
inline Tensor bilateral(const Tensor& in, float sigma, float invEdgeThreshold) {
  // Copying the input keeps channels beyond the first three. The input needs at least three
  // channels.
  Tensor out = in;
  // The halo is 2σ truncated and capped at 50. σ < 0.5 gives halo 0, so the output equals the
  // input.
  const int halo = int(std::min(50.0f, 2 * sigma));
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x) {
      double sum[3] = {0, 0, 0}, weights = 0;
      for (int dy = -halo; dy <= halo; ++dy)
        for (int dx = -halo; dx <= halo; ++dx) {
          const int sx = std::clamp(x + dx, 0, in.w - 1), sy = std::clamp(y + dy, 0, in.h - 1);
          double d = 0;
          // Colour distance is the sum of absolute RGB differences.
          for (int c = 0; c < 3; ++c) d += std::fabs(in.at(sx, sy, c) - in.at(x, y, c));
          const double w =
              std::exp(-(dx * dx + dy * dy) * 0.5 / (sigma * sigma)) * std::exp(-0.5 * d * d * invEdgeThreshold);
          for (int c = 0; c < 3; ++c) sum[c] += w * in.at(sx, sy, c);
          weights += w;
        }
      for (int c = 0; c < 3; ++c) out.at(x, y, c) = float(sum[c] / weights);
    }
  return out;
}

// Scales by bins − 1, truncates, then clamps. Example: 0.5 with 256 bins gives bin 127, and
// negative values land in bin 0.
inline int medianBin(float v, int bins) { return std::clamp(int(v * float(bins - 1)), 0, bins - 1); }

// Histogram median of the (2r+1)² window (coordinates clamped) over the bins within
// ±threshold of the pixel's own bin: the first bin where 2·running count ≥ the range's count.
inline Tensor median(const Tensor& in, int radius, int threshold, bool lumaOnly, int bins = 256) {
  Tensor out = in;
  // With lumaOnly only channel 0 is filtered; the rest are kept from the copy.
  const int channels = lumaOnly ? 1 : in.c;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int c = 0; c < channels; ++c) {
        std::vector<int> histogram(bins, 0);
        for (int dy = -radius; dy <= radius; ++dy)
          for (int dx = -radius; dx <= radius; ++dx)
            ++histogram[medianBin(in.at(std::clamp(x + dx, 0, in.w - 1), std::clamp(y + dy, 0, in.h - 1), c), bins)];
        const int own = medianBin(in.at(x, y, c), bins);
        // Only bins within ±threshold of the pixel's own bin take part. The range is clipped to
        // [0, bins − 1].
        const int lo = std::max(0, own - threshold), hi = std::min(bins - 1, own + threshold);
        int total = 0, running = 0, result = lumaOnly ? 0 : -1;
        for (int b = lo; b <= hi; ++b) total += histogram[b];
        for (int b = lo; b <= hi; ++b)
          if (2 * (running += histogram[b]) >= total) {
            result = b;
            break;
          }
        // Maps the bin back to [0, 1].
        out.at(x, y, c) = float(result) / float(bins - 1);
      }
  return out;
}

inline Tensor rgb2yuv(Tensor t) {
  for (int p = 0; p < t.w * t.h; ++p) {
    // Works in place on the first three channels of each pixel; any further channels are
    // untouched.
    float* q = &t.v[size_t(p) * t.c];
    const float r = q[0], g = q[1], b = q[2];
    q[0] = 0.299f * r + 0.587f * g + 0.114f * b;
    // U and V are shifted by 0.5, so differences centred on zero are stored centred on 0.5.
    q[1] = -0.147108f * r - 0.28886f * g + 0.435912f * b + 0.5f;
    q[2] = 0.614777f * r - 0.51499f * g - 0.099978f * b + 0.5f;
  }
  return t;
}

inline Tensor yuv2rgb(Tensor t) {
  for (int p = 0; p < t.w * t.h; ++p) {
    float* q = &t.v[size_t(p) * t.c];
    // Removes the 0.5 shift before converting back.
    const float y = q[0], u = q[1] - 0.5f, v = q[2] - 0.5f;
    q[0] = y + 1.13983f * v;
    q[1] = y - 0.39465f * u - 0.58060f * v;
    q[2] = y + 2.03211f * u;
  }
  return t;
}

inline Tensor saturation(Tensor t, float s) {
  for (int p = 0; p < t.w * t.h; ++p) {
    float* q = &t.v[size_t(p) * t.c];
    // Grey is the plain mean. s = 0 gives grey, s = 1 leaves the pixel unchanged.
    const float grey = (q[0] + q[1] + q[2]) * 0.3333333f;
    for (int c = 0; c < 3; ++c) q[c] = (q[c] - grey) * s + grey;
  }
  return t;
}

// a: image, b: correction, both 3-channel. p = {mix1, mix2, bias, limit2, gate2, blackMask}.
inline Tensor mix2(const Tensor& a, const Tensor& b, const std::vector<float>& p) {
  const float mix1 = p[0], mixB = p[1], bias = p[2], limit = p[3], gate = p[4], blackMask = p[5];
  Tensor out = a;
  for (int i = 0; i < a.w * a.h; ++i) {
    float v2[3], v1[3];
    // Both tensors are read with a stride of 3, so each must have exactly three channels.
    const float* image = &a.v[size_t(i) * 3];
    std::copy_n(&b.v[size_t(i) * 3], 3, v2);
    // Weighted mean with green counted twice.
    float m = (v2[0] + 2 * v2[1] + v2[2]) * 0.25f;
    if (m > limit || m < -limit)
      for (float& x : v2) x *= limit / std::fabs(m);
    m = std::fabs(v2[0] + 2 * v2[1] + v2[2]) * 0.25f;
    // Below gate the correction is halved, from 2·gate it is kept, and in between the factor rises
    // continuously from 0.5 to 1. Example: gate 0.1, m = 0.15 gives (−0.075 + 0.2)/0.15 ≈ 0.83.
    const float damp = m < gate ? 0.5f : m < 2 * gate ? ((m - 2 * gate) * 1.5f + 2 * gate) / m : 1.0f;
    for (float& x : v2) x *= damp * mixB;
    for (int c = 0; c < 3; ++c) v1[c] = image[c] * mix1 + bias;
    const float s = (image[0] + 2 * image[1] + image[2]) * 0.25f;
    // Dark pixels blend back towards the untouched image with mask = 1 − (1 − t)². t = 0 keeps the
    // image, and t = 0.5 gives 0.75 of the mixed value.
    if (blackMask > 0.000001f && s < blackMask) {
      const float t = s / blackMask, mask = 1 - (1 - t) * (1 - t);
      for (int c = 0; c < 3; ++c) v1[c] = image[c] * (1 - mask) + v1[c] * mask;
    }
    // The result is the mixed image plus the damped correction.
    for (int c = 0; c < 3; ++c) out.v[size_t(i) * 3 + c] = v1[c] + v2[c];
  }
  return out;
}

// ------------------------------------------------------------ composite blur layers

// "SBlu" by mode with arguments a0, a1 (and "IIRB" = mode 0).
inline Tensor switchableBlur(const Tensor& in, int mode, float a0, float a1) {
  switch (mode) {
    // Horizontal then vertical passes, both with the same coefficient and threshold.
    case 0: return iirVertical(iirHorizontal(in, iirCoefficient(a0), a1), iirCoefficient(a0), a1);
    // The spatial sigma is half of a0, and the edge term is 0.01 / a1².
    case 1: return bilateral(in, a0 * 0.5f, 0.01f / (a1 * a1));
    // The bin threshold is 256·a1, truncated.
    case 2: return median(in, int(a0), int(256 * a1), false);
    // Any other mode filters only luma in YUV and converts back.
    default: return yuv2rgb(median(rgb2yuv(in), int(a0), int(256 * a1), true));
  }
}

}  // namespace ref
