// "conc" (NNLayer_Concatenate): the channels of 2 or 3 inputs of one width and height, one
// after the other.
#include <cassert>

#include "NNLayer_Operations.h"
#include "NNOperation.h"

bool NNLayer_Concatenate::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeConcatenate && "operation == oeConcatenate");
  return NNLayer::loadKernel(context, device, name);
}

bool NNLayer_Concatenate::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  source_image_2_channels = inbound[1] ? inbound[1]->output_channels : 0;
  source_image_3_channels = inbound[2] ? inbound[2]->output_channels : 0;
  inputCount = 0;
  int channels = 0;
  for (int i = 0; i < kMaxInbound; ++i) {
    if (!inbound[i]) continue;
    ++inputCount;
    channels += inbound[i]->output_channels;
    if (inbound[i]->output_image_width != source_image_width || inbound[i]->output_image_height != source_image_height)
      sizeError = "Concatenate input sizes mismatch";
  }
  setOutputSize(*this, source_image_width, source_image_height, channels);
  return true;
}

NN_OPERATION(concatenate) {
  NNOperation row("conc");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Concatenate>(); };
  row.kernels = [](const KernelLoad& load) {
    const NNLayer& layer = load.layer;
    // The kernels bind two or three input buffers; any other count cannot run.
    if (layer.hasInput(0) && layer.hasInput(1) && !layer.hasInput(2)) return load.single("kernel_concatenate2", 8);
    if (layer.hasInput(0) && layer.hasInput(1) && layer.hasInput(2) && !layer.hasInput(3))
      return load.single("kernel_concatenate3", 8);
    throw std::runtime_error("concatenation needs 2 or 3 inputs");
  };
  row.samePixels = true;
  return row;
}
