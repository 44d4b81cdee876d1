// "Bila": bilateral filter of the RGB channels; arguments sigma, edge threshold.
#include "NNOperation.h"

NN_OPERATION(bilateral) {
  NNOperation row("Bila");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_bilateral_filter", 16); };
  row.shape = keepChannels;
  row.sizeArguments = saWidthHeight;
  return row;
}
