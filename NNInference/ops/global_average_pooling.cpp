// "gavg": the mean of each channel over the whole image, one work item per channel.
#include "NNOperation.h"

NN_OPERATION(global_average_pooling) {
  NNOperation row("gavg");
  row.kernels = [](const KernelLoad& load) {
    load.layer.kernelDimensions = kdChannels;
    return load.single("kernel_global_average_pooling2d", 32);
  };
  row.shape = onePixel;
  row.sizeArguments = saWidthHeight;
  return row;
}
