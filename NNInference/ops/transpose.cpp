// "tpos" (NNLayer_Transpose): the width and channel axes exchanged (mode 1, the only valid mode).
#include <cassert>

#include "NNLayer_Operations.h"
#include "NNOperation.h"

bool NNLayer_Transpose::loadLayerFromStream(std::istream& stream, std::string name, cl_context context,
                                            cl_device_id device, kernelDimensionsEnum dimensions) {
  return NNLayer::loadLayerFromStream(stream, name, context, device, dimensions);
}

bool NNLayer_Transpose::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeTranspose && "operation == oeTranspose");
  return NNLayer::loadKernel(context, device, name);
}

bool NNLayer_Transpose::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  // Mode 1000 is reserved and was never implemented; a file asking for it is treated like any bad mode.
  if (transposeMode != 1) sizeError = "invalid transpose mode";
  setOutputSize(*this, source_image_channels, source_image_height, source_image_width);
  return true;
}

NN_OPERATION(transpose) {
  NNOperation row("tpos");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Transpose>(); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) {
    static_cast<NNLayer_Transpose&>(layer).transposeMode = readInt32(stream);
  };
  row.kernels = [](const KernelLoad& load) {
    // Reads other pixels than it writes, so it may never write over its input.
    load.layer.inPlace = false;
    return load.single("kernel_transpose", 8);
  };
  return row;
}
