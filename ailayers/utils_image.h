// utils_image: the CPU image record shared by the mask engine, the model wrapper and the
// inference engine, and the resampling kernels the tiled prediction uses.
//
// The record itself, image_template, lives in core/image_template.h.
//
// Sections:
//   1. Pixel copies          — repeatArray3, imagePasteRectangle (float and 8-bit)
//   2. Float kernels         — box downscale, bilinear resampling, the non-destructive
//                              downscale / upsample pair (defined in utils_image.cpp)
//
// No function here throws (but for imageDownscaleClamped's index tables); running out of
// memory shows as a false result or an empty image.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image_template.h"

// ---------------------------------------------------------------------------------------------
// 1. Pixel copies
// ---------------------------------------------------------------------------------------------

// Writes `count` copies of the n-element pixel at `dst`. The run is filled by doubling
// block copies instead of a per-pixel loop: q copies, then up to h, then up to count.
template <typename T>
void repeatArray3(const T* pixel, int n, T* dst, int count) {
  if (count <= 0) return;
  const unsigned total = static_cast<unsigned>(count);
  const unsigned h = (total + 1) / 2;
  const unsigned q = (h + 1) / 2;
  const size_t pixelBytes = static_cast<size_t>(n) * sizeof(T);
  for (unsigned i = 0; i < q; ++i) std::memcpy(dst + static_cast<size_t>(i) * n, pixel, pixelBytes);
  std::memcpy(dst + static_cast<size_t>(q) * n, dst, (h - q) * pixelBytes);
  std::memcpy(dst + static_cast<size_t>(h) * n, dst, (total - h) * pixelBytes);
}

// Copies the w × h rectangle at (px, py) of the patch to (left, top) of the full image, one
// block copy per row. The rectangle must already be clipped to both images.
template <typename T>
void imagePasteRectangle(image_template<T> fullImage, image_template<T> patchImage, int left, int top, int w, int h,
                         int px, int py) {
  assert(fullImage.numChannels == patchImage.numChannels && "fullImage.numChannels == patchImage.numChannels");
  assert(left >= 0 && top >= 0 && left + w <= fullImage.width && top + h <= fullImage.height &&
         "clip the rectangle to the full image before pasting");
  assert(px >= 0 && py >= 0 && px + w <= patchImage.width && py + h <= patchImage.height &&
         "clip the rectangle to the patch before pasting");
  if (w <= 0 || h <= 0) return;
  const size_t C = static_cast<size_t>(fullImage.numChannels);
  const size_t rowBytes = static_cast<size_t>(w) * C * sizeof(T);
  for (int r = 0; r < h; ++r) {
    const T* src = patchImage.data + (static_cast<size_t>(py + r) * patchImage.width + px) * C;
    T* dst = fullImage.data + (static_cast<size_t>(top + r) * fullImage.width + left) * C;
    std::memcpy(dst, src, rowBytes);
  }
}

// ---------------------------------------------------------------------------------------------
// 2. Float kernels (k is an integer factor >= 1)
// ---------------------------------------------------------------------------------------------

// Fills the already allocated destination with k × k box means of the source. The
// destination's width and height decide the output; source pixels beyond them are ignored.
void imageDownscaleIntegral(image_template<float> source, image_template<float> destination, int k);

// Allocates the destination to (width / k, height / k, numChannels) and box-downscales into it.
// On allocation failure the destination is left empty.
void imageDownscale(image_template<float> source, int k, image_template<float>& destination);

// Bilinear resampling of interleaved pixels into an already allocated destination. The top
// edge extrapolates (row weights are measured from the clamped row), the left edge repeats
// column 0 (column weights are measured from the unclamped floor); right and bottom clamp.
void imageUpscaleBilinear(const float* source, float* destination, int sourceWidth, int sourceHeight,
                          int destinationWidth, int destinationHeight, int numChannels);
// The column taps and weights of that resampling for destination columns left … left + w − 1
// of numChannels: imageUpscaleBilinearRect works them out on every call unless it is given
// them, so calls over the same columns (the bands of one rectangle) can make them once.
struct BilinearColumns {
  int sourceWidth = 0, destinationWidth = 0, numChannels = 0, left = 0, w = 0;
  std::vector<size_t> tap0, tap1;  // element offsets of the left and right tap within a source row
  std::vector<float> weight;       // of the right tap
};
// Throws std::bad_alloc.
BilinearColumns bilinearColumns(int sourceWidth, int destinationWidth, int numChannels, int left, int w);
// One rectangle of the same resampling: the pixels (left … left + w − 1, top … top + h − 1) of
// the destinationWidth × destinationHeight result, written row by row at `out` with rows
// `outRowStride` elements apart. Equal bit for bit to that part of imageUpscaleBilinear.
// columns, when given, are bilinearColumns of these widths, channels and columns.
void imageUpscaleBilinearRect(const float* source, int sourceWidth, int sourceHeight, int destinationWidth,
                              int destinationHeight, int numChannels, int left, int top, int w, int h, float* out,
                              size_t outRowStride, const BilinearColumns* columns = nullptr);
// Box means by k of the (destination.width·k) × (destination.height·k) tile whose top-left
// corner is (x0, y0) in the source, rows rowBegin … rowEnd − 1 of the destination only.
// Tile pixels outside the source take the nearest edge pixel, as if the tile had been cut
// with replicated borders and box-downscaled; the sums run in the same order, so the result
// is equal bit for bit, without the tile ever being made. Its small index tables are the
// one allocation here that throws (std::bad_alloc).
// With a grid (the source's whole boxes from (0, 0), made by this function with x0 = y0 = 0
// into (W / k) × (H / k)), a tile whose corner lies on that grid copies its whole boxes from
// it and sums only those across or beyond the border: overlapping tiles then read the source
// once between them instead of once each.
void imageDownscaleClamped(image_template<float> source, int x0, int y0, int k, image_template<float> destination,
                           int rowBegin, int rowEnd, image_template<float> grid = {});

// low = box downscale of the source by k; residue = bilinear upscale of low − source.
// On allocation failure low (and then the residue) comes back empty.
void imageNonDestructiveDownscale(image_template<float> source, int k, image_template<float>& low,
                                  image_template<float>& residue);

// New image of k times the size of low: bilinear upscale of low − residue. An empty residue
// gives the plain upscale. Empty on allocation failure.
image_template<float> imageArrNonDestructiveUpsample(image_template<float> low, image_template<float> residue, int k);

// imageA ← imageA − imageB over every element; the shapes must match.
void imageAdd(image_template<float> imageA, image_template<float> imageB);

// imageA ← imageA − imageB per pixel over the channels both images have; sizes must match.
void imageAddVC(image_template<float> imageA, image_template<float> imageB);
