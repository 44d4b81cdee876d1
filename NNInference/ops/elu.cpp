// "elu ": the ELU activation as a layer (kernel_activations.cl).
#include "NNOperation.h"

NN_OPERATION(elu) {
  NNOperation row("elu ");
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.text("ELEMENTWISE_KERNEL(KERNEL_NAME, activationElu)", 16);
  };
  row.shape = keepChannels;
  return row;
}
