// "inve": one minus the input.
#include "NNOperation.h"

NN_OPERATION(invert) {
  NNOperation row("inve");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_invert", 8);
  };
  row.shape = keepChannels;
  return row;
}
