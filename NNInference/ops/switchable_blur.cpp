// "SBlu": a blur whose method the host picks at run time (NNLayer_Blur runs it).
#include "NNLayer_Blur.h"
#include "NNOperation.h"

NN_OPERATION(switchable_blur) {
  NNOperation row("SBlu");
  // The code passed to create goes on to NNLayer_Blur unchanged.
  row.create = [](int32_t code) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Blur>(code); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { appendArguments(layer, stream, 2); };
  row.kernels = [](const KernelLoad& load) {
    // This layer never writes over its input buffer.
    load.layer.inPlace = false;
    // Seven parts, indexed 0 to 6, with the luma median between the two colour conversions.
    // kernelCount below must equal this count.
    return load.part(0, "kernel_iir_blur_horizontal", 32) && load.part(1, "kernel_iir_blur_vertical", 32) &&
           load.part(2, "kernel_bilateral_filter", 32) && load.part(3, "kernel_median_filter", 32) &&
           load.part(4, "kernel_rgb2yuv", 32) && load.part(5, "kernel_median_luma_filter", 32) &&
           load.part(6, "kernel_yuv2rgb", 32);
  };
  row.kernelCount = 7;
  row.shape = keepChannels;
  return row;
}
