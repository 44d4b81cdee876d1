// "IIRB": recursive blur, horizontal then vertical pass (NNLayer_Blur runs it).
#include "NNLayer_Blur.h"
#include "NNOperation.h"

NN_OPERATION(iir_blur) {
  NNOperation row("IIRB");
  // The code passed to create goes on to NNLayer_Blur unchanged.
  row.create = [](int32_t code) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Blur>(code); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    // Part 0 is the horizontal pass and part 1 the vertical one; kernelCount below must stay 2.
    return load.part(0, "kernel_iir_blur_horizontal", 32) && load.part(1, "kernel_iir_blur_vertical", 32);
  };
  row.kernelCount = 2;
  row.shape = keepChannels;
  return row;
}
