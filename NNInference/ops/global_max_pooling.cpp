// "gmax": the maximum of each channel over the whole image, one work item per channel.
#include "NNOperation.h"

NN_OPERATION(global_max_pooling) {
  NNOperation row("gmax");
  row.kernels = [](const KernelLoad& load) {
    load.layer.kernelDimensions = kdChannels;
    return load.single("kernel_global_max_pooling", 32);
  };
  row.shape = onePixel;
  row.sizeArguments = saWidthHeight;
  return row;
}
