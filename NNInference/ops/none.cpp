// "none": a placeholder in the graph; an empty image, no kernel.
#include "NNOperation.h"

NN_OPERATION(none) {
  NNOperation row("none");
  row.source = true;
  row.shape = [](NNLayer& layer, LayerSizing& sizing) {
    layer.source_image_width = layer.source_image_height = layer.source_image_channels = 0;
    layer.output_image_width = layer.output_image_height = layer.output_channels = 0;
    sizing.width = sizing.height = 0;
    return true;
  };
  return row;
}
