// The class of "Clip" layers, its only operation: clamps every element to [0, 1]. The stored
// minimum and maximum are kept for files that carry them but do not reach the kernel.
// Defined in the operation's row file, ops/clip.cpp.
#pragma once

#include "NNLayer.h"

class NNLayer_NonLinear : public NNLayer {
 public:
  NNLayer_NonLinear() : NNLayer(oeClip) {}
  bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                           kernelDimensionsEnum dimensions) override;
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;

  float clipMinimum = 0.0f;
  float clipMaximum = 1.0f;
};
