// "maxp": the maximum of each 2×2 window (the stored pool size does not change it).
#include "NNOperation.h"

NN_OPERATION(max_pooling) {
  NNOperation row("maxp");
  row.read = readPooling;
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_max_pooling", 16); };
  row.shape = keepChannels;
  return row;
}
