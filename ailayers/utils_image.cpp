// Float resampling kernels of utils_image: box downscale, bilinear resampling and the
// non-destructive downscale / upsample pair. Arithmetic is single precision in a fixed
// order so that results are reproducible bit for bit.
#include "utils_image.h"

#include <algorithm>
#include <cmath>

namespace {

void release(image_template<float>& image) {
  delete[] image.data;
  image = image_template<float>{};
}

}  // namespace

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
  const int Ws = sourceWidth, Hs = sourceHeight, Wd = destinationWidth, Hd = destinationHeight;
  const int C = numChannels;
  // An empty source has no pixel to take a tap from.
  if (Hd < 1 || Wd < 1 || Ws < 1 || Hs < 1) return;
  const float sy = static_cast<float>(Hs) / static_cast<float>(Hd);
  const float sx = static_cast<float>(Ws) / static_cast<float>(Wd);
  for (int i = 0; i < Hd; ++i) {
    const float y = static_cast<float>(i) * sy - 0.25f;
    const int y0 = std::max(0, static_cast<int>(std::floor(y)));
    const float ly = y - static_cast<float>(y0);  // negative above row 0: extrapolates
    const float* row0 = source + static_cast<size_t>(std::min(y0, Hs - 1)) * Ws * C;
    const float* row1 = source + static_cast<size_t>(std::min(y0 + 1, Hs - 1)) * Ws * C;
    float* out = destination + static_cast<size_t>(i) * Wd * C;
    for (int j = 0; j < Wd; ++j) {
      const float x = static_cast<float>(j) * sx - 0.25f;
      const int xf = static_cast<int>(std::floor(x));
      const int x0 = std::min(std::max(xf, 0), Ws - 1);
      const int x1 = std::min(xf + 1, Ws - 1);
      const float lx = x - static_cast<float>(xf);  // from the unclamped floor: left of 0 repeats column 0
      const float* a00 = row0 + static_cast<size_t>(x0) * C;
      const float* a01 = row0 + static_cast<size_t>(x1) * C;
      const float* a10 = row1 + static_cast<size_t>(x0) * C;
      const float* a11 = row1 + static_cast<size_t>(x1) * C;
      for (int c = 0; c < C; ++c) {
        float v = a10[c] * ((1.0f - lx) * ly) + a00[c] * ((1.0f - ly) * (1.0f - lx));
        v = v + a01[c] * (lx * (1.0f - ly));
        v = v + a11[c] * (ly * lx);
        out[static_cast<size_t>(j) * C + c] = v;
      }
    }
  }
}

void imageNonDestructiveDownscale(image_template<float> source, int k, image_template<float>& low,
                                  image_template<float>& residue) {
  assert(k >= 1 && "the downscale factor must be at least 1");
  const int W = source.width, H = source.height, C = source.numChannels;
  if (!low.realloc(W / k, H / k, C)) return;
  if (!residue.realloc(W, H, C)) {
    release(low);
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
  assert(imageA.width == imageB.width && imageA.height==imageB.height && imageA.numChannels==imageB.numChannels);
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
