// "ups2": nearest-neighbour upsampling to twice the width and height.
#include "NNOperation.h"

NN_OPERATION(upsampling2d) {
  NNOperation row("ups2");
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_upsampling2d", 16); };
  row.shape = doubleSize;
  return row;
}
