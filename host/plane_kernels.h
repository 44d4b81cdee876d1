// Conversions between the host's planes (8, 16 or 32 bits per sample) and the engine's
// pixel-interleaved float pixels. Host ranges: 8-bit 0..255, 16-bit 0..32768, 32-bit 0..1.
#pragma once

#include <cstddef>
#include <cstdint>

// Element (y × width + x) × 3 + channel of rgb receives the sample (x, y) of the plane as a
// float: 8-bit / 255, 16-bit × 2^-15, 32-bit unchanged. Rows of the plane are rowBytes apart
// (rounded down to whole samples).
void imageEmbedPlaneIntoRGBFloat(const uint8_t* plane, float* rgb, int width, int height, int rowBytes, int depth,
                                 int channel);

// Writes element `channel` of each of n RGBA pixels into the plane where the mask is at least
// half on (everywhere without a mask); other samples keep their value. 8-bit: trunc(v × 255 +
// 0.5) at most 255 (colours capped at 1 first); 16-bit: trunc(v × 32768) in 0..32768; 32-bit: v.
void imageExtractPlaneFromRGBFloatWithMask(const float* rgba, uint8_t* plane, size_t n, int depth, int channel,
                                           const uint8_t* mask, int maskDepth);

// c = 1 − (1 − c) × min(alpha, 1) for red, green and blue of n RGBA pixels; alpha unchanged.
void imagePremultiplyAlphaToWhite(float* rgba, size_t n, int unused = 0);
