// Linear-algebra layers: the matrix product of two inputs and the fully connected layer,
// each defined in its operation's row file (ops/matmul.cpp, ops/dense.cpp).
#pragma once

#include "NNLayer.h"

// "mmul": out(0, y, ch) = Σm in(m, y) · in2(ch, m); input 0 channels must equal input 1 height.
class NNLayer_Matmul : public NNLayer {
 public:
  NNLayer_Matmul() : NNLayer(oeMatmul) {}
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;
};

// "dens": out[o] = activation(b[o] + Σi in[i] · w[i·Cout + o]) over the whole flattened input.
class NNLayer_Dense : public NNLayer {
 public:
  NNLayer_Dense() : NNLayer(oeDense) {}
  bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                           kernelDimensionsEnum dimensions) override;
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;
};
