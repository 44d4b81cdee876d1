// "upsb": bilinear upsampling to twice the width and height.
#include "NNOperation.h"

NN_OPERATION(upsampling_bilinear2d) {
  NNOperation row("upsb");
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_upsamplingbilinear2d", 16); };
  row.shape = doubleSize;
  return row;
}
