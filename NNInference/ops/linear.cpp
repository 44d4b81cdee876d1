// "AX+B": a·x + b per element, a and b the layer's float arguments 0 and 1. The file carries
// no payload; starting as the identity keeps the kernel's arguments bound.
#include "NNOperation.h"

NN_OPERATION(linear) {
  NNOperation row("AX+B");
  row.startArguments = {1.0f, 0.0f};
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_linear_axplusb", 32);
  };
  row.shape = keepChannels;
  return row;
}
