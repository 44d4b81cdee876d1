// "mre1": the sigmoid activation as a layer (kernel_activations.cl).
#include "NNOperation.h"

NN_OPERATION(sigmoid) {
  NNOperation row("mre1");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.text("ELEMENTWISE_KERNEL(KERNEL_NAME, activationSigmoid)", 16);
  };
  row.shape = keepChannels;
  return row;
}
