// "avg2": the mean of 2×2 windows at stride 2; at stride 1 of the clamped 2×2 or 3×3
// neighbourhood. Other strides have no kernel.
#include "NNOperation.h"

NN_OPERATION(average_pooling) {
  NNOperation row("avg2");
  row.read = readPooling;
  row.kernels = [](const KernelLoad& load) {
    const NNLayer& layer = load.layer;
    if (layer.strides == 2) return load.single("kernel_average_pooling", 16);
    if (layer.strides == 1)
      return load.single(
          layer.pool_size == 3 ? "kernel_average_pooling_3x3strides1" : "kernel_average_pooling_strides1", 16);
    NNreportError("kernel not found " + fourCCText(layer.operation) + "\n");
    return false;
  };
  row.shape = keepChannels;
  return row;
}
