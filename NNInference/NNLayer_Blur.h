// NNLayer_Blur: "IIRB" (recursive blur, horizontal then vertical pass) and "SBlu"
// (a blur whose method the host picks at run time with the blur mode:
// 0 IIR, 1 bilateral, 2 median on all channels, 3 median on luma).
//
// Arguments a0, a1 come from the file and may be overwritten by the host:
// IIR: a0 radius, a1 clamp threshold; bilateral: a0·0.5 sigma, a1 edge threshold;
// median: a0 radius, a1 bin range as a fraction of MEDIANCOEF.
// The two operations' rows are ops/iir_blur.cpp and ops/switchable_blur.cpp.
#pragma once

#include "NNLayer.h"

class NNLayer_Blur : public NNLayer {
 public:
  explicit NNLayer_Blur(int32_t operation) : NNLayer(operation) {}
  bool processImages(NNImage& in, NNImage& out, cl_command_queue queue) override;

  // k of the IIR passes for radius r: min(tan((π/2) / (0.7·r + 1)), 0.9999).
  static float iirCoefficient(float radius);

 private:
  bool iirBlur(NNImage& in, NNImage& out, cl_command_queue queue);
  bool bilateral(NNImage& in, NNImage& out, cl_command_queue queue);
  bool median(NNImage& in, NNImage& out, cl_command_queue queue, int kernel);
  bool medianLuma(NNImage& in, NNImage& out, cl_command_queue queue);
  // Converts a buffer between RGB and YUV in place with kernel 4 or 6.
  bool convertInPlace(NNImage& image, NNImage& launchShape, cl_command_queue queue, int kernel);
};
