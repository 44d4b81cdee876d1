// "Clip" (NNLayer_NonLinear): every element clamped to [0, 1]. The stored minimum and maximum
// are kept for files that carry them but do not reach the kernel.
#include <cassert>

#include "NNLayer_NonLinear.h"
#include "NNOperation.h"

bool NNLayer_NonLinear::loadLayerFromStream(std::istream& stream, std::string name, cl_context context,
                                            cl_device_id device, kernelDimensionsEnum dimensions) {
  assert(operation == oeClip && "operation == oeClip");
  return NNLayer::loadLayerFromStream(stream, name, context, device, dimensions);
}

bool NNLayer_NonLinear::loadKernel(cl_context context, cl_device_id device, std::string name) {
  if (operation != oeClip) return false;
  return NNLayer::loadKernel(context, device, name);
}

bool NNLayer_NonLinear::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  if (inbound[1]) sizeError = "Clip takes one input only";
  const NNLayer& input = *inbound[0];
  source_image_width = input.output_image_width;
  source_image_height = input.output_image_height;
  source_image_channels = input.output_channels;
  output_image_width = input.output_image_width;
  output_image_height = input.output_image_height;
  output_channels = input.output_channels;
  return true;
}

NN_OPERATION(clip) {
  NNOperation row("Clip");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_NonLinear>(); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) {
    auto& clip = static_cast<NNLayer_NonLinear&>(layer);
    clip.clipMinimum = readFloat32(stream);
    clip.clipMaximum = readFloat32(stream);
  };
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_activation_clip", 16);
  };
  return row;
}
