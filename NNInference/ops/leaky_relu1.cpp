// "lre1": leaky ReLU with slope 0.1 as a layer (kernel_activations.cl).
#include "NNOperation.h"

NN_OPERATION(leaky_relu1) {
  NNOperation row("lre1");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.text("ELEMENTWISE_KERNEL(KERNEL_NAME, activationLeakyRelu1)", 16);
  };
  row.shape = keepChannels;
  return row;
}
