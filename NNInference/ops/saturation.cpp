// "Satu": saturation change of the RGB channels by the one argument.
#include "NNOperation.h"

NN_OPERATION(saturation) {
  NNOperation row("Satu");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 1); };
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_saturation", 32);
  };
  row.shape = keepChannels;
  return row;
}
