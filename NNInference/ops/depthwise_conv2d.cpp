// "depw": one filter per channel; the output keeps the input's channels.
#include "NNOperation.h"

NN_OPERATION(depthwise_conv2d) {
  NNOperation row("depw");
  row.read = readConvolution;
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_depth_wise_conv", 16); };
  row.fixedInputChannels = true;
  row.shape = keepChannels;
  return row;
}
