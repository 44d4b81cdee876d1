// guided_upscale: enlarging a network's answer along the photo's own edges.
//
// The network answers at 1/k of the photo. Instead of enlarging its answer, a local linear
// model of each answer channel on the luma of the reduced photo it saw is fitted there
// (q = a · luma + b over small windows: the fast guided filter), a and b are enlarged, and the
// model is applied to the luma of the full-resolution photo. a and b vary slowly; the edges
// come from the photo itself.
#pragma once

#include "image_template.h"

// Window radius and regularisation, in network pixels and for a guide in 0..1: the result
// does not depend on the photo's size.
struct GuidedFilterParameters {
  int radius;
  float eps;
};

// Chosen by measurement on labelled close-ups (see docs/README.md, "Edges").
constexpr GuidedFilterParameters kEdgeGuide{4, 0.004f};

// Luma (Rec. 601) of one pixel of C channels, red first; a one- or two-channel pixel is its first channel.
inline float guideLuma(const float* pixel, int C) {
  return C >= 3 ? 0.299f * pixel[0] + 0.587f * pixel[1] + 0.114f * pixel[2] : pixel[0];
}

// Means over the (2r + 1)² windows of every pixel of a W × H image of C channels, each window
// clipped to the image (a mean of the pixels it holds). dst (the same shape) may not be src.
// Throws std::bad_alloc.
void boxMeans(const float* src, int W, int H, int C, int r, float* dst);

// The fast guided filter's averaged coefficients of `answer` guided by the luma of `guide`
// (two images of the same width and height, windows clipped to them), for the rectangle of
// a.width × a.height pixels at (x0, y0): channel c of a and b (each a.width × a.height ×
// answer.numChannels) gives the answer's channel c as a · luma + b there. The rectangle must
// lie inside the images. Throws std::bad_alloc.
void guidedCoefficients(image_template<float> guide, image_template<float> answer, GuidedFilterParameters p, int x0,
                        int y0, image_template<float> a, image_template<float> b);
