// "IIRH": the horizontal IIR pass alone, one work item per row; arguments k, threshold.
#include "NNOperation.h"

NN_OPERATION(iir_blur_horizontal) {
  NNOperation row("IIRH");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) {
    load.layer.kernelDimensions = kdHeight;
    load.layer.inPlace = true;
    return load.single("kernel_iir_blur_horizontal", 32);
  };
  row.shape = keepChannels;
  return row;
}
