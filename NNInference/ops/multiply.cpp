// "mult": the element-wise product; a second input with fewer channels repeats across the first.
#include "NNOperation.h"

NN_OPERATION(multiply) {
  NNOperation row("mult");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_mult", 8);
  };
  row.samePixels = true;
  row.shape = keepChannels;
  return row;
}
