// "upsb": bilinear upsampling to twice the width and height.
#include "NNOperation.h"

NN_OPERATION(upsampling_bilinear2d) {
  NNOperation row("upsb");
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_upsamplingbilinear2d", 16); };
  row.shape = [](NNLayer& layer, LayerSizing& sizing) {
    layer.output_channels = layer.source_image_channels;
    sizing.width *= 2;
    sizing.height *= 2;
    return true;
  };
  return row;
}
