// "relu": the ReLU activation as a layer (kernel_activations.cl).
#include "NNOperation.h"

NN_OPERATION(relu) {
  NNOperation row("relu");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.text("ELEMENTWISE_KERNEL(KERNEL_NAME, activationRelu)", 16);
  };
  row.shape = keepChannels;
  return row;
}
