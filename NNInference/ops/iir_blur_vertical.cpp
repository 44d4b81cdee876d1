// "IIRV": the vertical IIR pass alone, one work item per column; arguments k, threshold.
#include "NNOperation.h"

NN_OPERATION(iir_blur_vertical) {
  NNOperation row("IIRV");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) {
    load.layer.kernelDimensions = kdWidth;
    load.layer.inPlace = true;
    return load.single("kernel_iir_blur_vertical", 32);
  };
  row.shape = keepChannels;
  row.sizeArguments = saHeight;
  return row;
}
