// "ideM" (the file's bytes, not "Medi"): histogram median; arguments radius, bin range.
#include "NNOperation.h"

NN_OPERATION(median) {
  NNOperation row("ideM");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_median_filter", 32); };
  row.shape = keepChannels;
  return row;
}
