/*
 * Converts between the host's planes of 8, 16 or 32 bits per sample and the engine's interleaved
 * float pixels. Embedding fills one element of each three-float pixel from a plane. Extraction
 * writes one element of each four-float pixel back into a plane, leaving samples whose mask sample
 * is under half on unchanged. Premultiplying blends red, green and blue toward white by alpha.
 */
#include "plane_kernels.h"

#include <algorithm>
#include <cstring>

namespace {

template <typename T>
T sampleAt(const uint8_t* base, size_t index) {
  T value;
  // Copying bytes lets a sample start at any address in the byte buffer without casting to an
  // aligned pointer.
  std::memcpy(&value, base + index * sizeof(T), sizeof(T));
  return value;
}

template <typename T>
void storeAt(uint8_t* base, size_t index, T value) {
  std::memcpy(base + index * sizeof(T), &value, sizeof(T));
}

// A finite value limited to [low, high]; NaN gives low.
float limited(float value, float low, float high) { return value >= low ? std::min(value, high) : low; }

// Whether mask sample i is at least half on, as the plane of the given depth tests it.
bool maskOn(const uint8_t* mask, int maskDepth, size_t i, int planeDepth) {
  if (!mask) return true;
  switch (planeDepth) {
    case 16: {
      // An 8-bit mask is scaled up to the 16-bit range: 255 << 7 = 32640, and byte 128 gives
      // exactly 16384, the threshold.
      int value = mask[i] << 7;
      if (maskDepth == 16) value = sampleAt<uint16_t>(mask, i);
      // A float mask of 0.5 gives 16384, so it counts as on.
      if (maskDepth == 32) value = static_cast<int>(sampleAt<float>(mask, i) * 32768.0f);
      return value >= 16384;
    }
    case 32: {
      int value = mask[i];
      if (maskDepth == 32) value = static_cast<int>(sampleAt<float>(mask, i) * 255.0f);
      // 16384 >> 7 = 128, so half of the 16-bit range still reaches the 8-bit threshold.
      if (maskDepth == 16) value = sampleAt<uint16_t>(mask, i) >> 7;
      return value >= 128;
    }
    default:
      // An 8-bit plane reads any mask as bytes.
      return mask[i] >= 128;
  }
}

}  // namespace

void imageEmbedPlaneIntoRGBFloat(const uint8_t* plane, float* rgb, int width, int height, int rowBytes, int depth,
                                 int channel) {
  const int sampleBytes = depth / 8;
  // Rounds down to whole samples: rowBytes 7 at 16 bits gives 3 samples, so rows are 6 bytes
  // apart.
  const size_t rowSamples = static_cast<size_t>(rowBytes / sampleBytes);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = plane + static_cast<size_t>(y) * rowSamples * sampleBytes;
    // Starts at this row's first pixel, then moves to the channel's slot within each triple.
    float* out = rgb + static_cast<size_t>(y) * width * 3 + channel;
    for (int x = 0; x < width; ++x, out += 3) {
      if (depth == 8)
        *out = row[x] / 255.0f;
      else if (depth == 16)
        *out = sampleAt<uint16_t>(row, x) * (1.0f / 32768.0f);
      else
        *out = sampleAt<float>(row, x);
    }
  }
}

void imageExtractPlaneFromRGBFloatWithMask(const float* rgba, uint8_t* plane, size_t n, int depth, int channel,
                                           const uint8_t* mask, int maskDepth) {
  const bool colour = channel < 3;
  for (size_t i = 0; i < n; ++i) {
    // Samples the mask leaves off keep the plane's old value.
    if (!maskOn(mask, maskDepth, i, depth)) continue;
    const float v = rgba[i * 4 + channel];
    if (depth == 8) {
      // Only colours are capped; alpha is still held to 255 by the limit below. For example, v 0.5
      // gives 128.0, which becomes 128, and v 1.0 gives 255.5, which is held to 255.
      const float capped = colour ? std::min(v, 1.0f) : v;
      plane[i] = static_cast<uint8_t>(limited(capped * 255.0f + 0.5f, 0.0f, 255.0f));
    } else if (depth == 16) {
      // A v of 1.0 gives 32768, the top of the host's 16-bit range.
      storeAt<uint16_t>(plane, i, static_cast<uint16_t>(limited(v * 32768.0f, 0.0f, 32768.0f)));
    } else {
      storeAt<float>(plane, i, v);
    }
  }
}

void imagePremultiplyAlphaToWhite(float* rgba, size_t n, int) {
  for (size_t i = 0; i < n; ++i) {
    float* pixel = rgba + i * 4;
    // With c 0.2 and a 0.5, c becomes 1 − 0.8 × 0.5 = 0.6; alpha 0 gives white.
    const float a = std::min(pixel[3], 1.0f);
    for (int c = 0; c < 3; ++c) pixel[c] = 1.0f - (1.0f - pixel[c]) * a;
  }
}
