// "mmul" (NNLayer_Matmul): out(0, y, ch) = Σm in(m, y) · in2(ch, m), one work item per output
// channel; input 0's channels must equal input 1's height.
#include <cassert>

#include "NNLayer_LinAlg.h"
#include "NNOperation.h"

bool NNLayer_Matmul::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeMatmul && "operation == oeMatmul");
  return NNLayer::loadKernel(context, device, name);
}

// Both inputs are required, and false is returned if either is missing. For example, input 0 of
// height 10 with 64 channels and input 1 of height 64 with 32 channels give a 1×10×32 output. A
// channel mismatch goes into sizeError while the result stays true.
bool NNLayer_Matmul::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0] || !inbound[1]) return false;
  const NNLayer& a = *inbound[0];
  const NNLayer& b = *inbound[1];
  source_image_width = a.output_image_width;
  source_image_height = a.output_image_height;
  source_image_channels = a.output_channels;
  source_image_2_channels = b.output_channels;
  if (a.output_channels != b.output_image_height)
    sizeError = "calculateOutputSize matmul error: channels don't match: " + std::to_string(a.output_channels) +
                " != " + std::to_string(b.output_image_height);
  output_image_width = 1;
  output_image_height = a.output_image_height;
  output_channels = b.output_channels;
  return true;
}

NN_OPERATION(matmul) {
  NNOperation row("mmul");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Matmul>(); };
  row.kernels = [](const KernelLoad& load) {
    // One work item per output channel, each summing over m.
    load.layer.kernelDimensions = kdChannels;
    return load.single("kernel_matmul", 16);
  };
  return row;
}
