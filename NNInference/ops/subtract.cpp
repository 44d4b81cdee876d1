// "subt": the element-wise difference of two inputs.
#include "NNOperation.h"

NN_OPERATION(subtract) {
  NNOperation row("subt");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_subtract", 8);
  };
  row.samePixels = true;
  row.shape = keepChannels;
  return row;
}
