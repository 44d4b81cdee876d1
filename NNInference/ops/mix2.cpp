// "Mix2": mixes an image and a correction with six parameters.
#include "NNOperation.h"

NN_OPERATION(mix2) {
  NNOperation row("Mix2");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 6); };
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    return load.single("kernel_mix2", 8);
  };
  row.samePixels = true;
  row.shape = keepChannels;
  return row;
}
