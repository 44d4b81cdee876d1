// "add ": the element-wise sum of two inputs.
#include "NNOperation.h"

NN_OPERATION(add) {
  NNOperation row("add ");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_add", 8);
  };
  row.samePixels = true;
  row.shape = keepChannels;
  return row;
}
