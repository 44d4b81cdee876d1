// "sepa": a depth-wise filter, then a point-wise product to the file's output channels.
#include "NNOperation.h"

NN_OPERATION(separable_conv2d) {
  NNOperation row("sepa");
  row.read = readConvolution;
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_separableconv", 32); };
  row.fixedInputChannels = true;
  row.shape = channelsFromFile;
  return row;
}
