// "zero": a zero-filled image of the next input size with the channels the file gives.
#include "NNOperation.h"

NN_OPERATION(zero) {
  NNOperation row("zero");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) {
    layer.output_channels = layer.source_image_channels = readInt32(stream);
  };
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = false;
    return load.single("kernel_zero", 8);
  };
  row.source = true;
  row.shape = sizeOfNextInput;
  return row;
}
