// "lre3": leaky ReLU with slope 0.3 as a layer (kernel_activations.cl).
#include "NNOperation.h"

NN_OPERATION(leaky_relu3) {
  NNOperation row("lre3");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.text("ELEMENTWISE_KERNEL(KERNEL_NAME, activationLeakyRelu3)", 16);
  };
  row.shape = keepChannels;
  return row;
}
