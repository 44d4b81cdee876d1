// "spli": the channels first … end − 1 of the input.
#include "NNOperation.h"

NN_OPERATION(split) {
  NNOperation row("spli");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) {
    layer.split_start_channel = readInt32(stream);
    const int end = readInt32(stream);
    // Start 2 and end 5 give 3 channels (2, 3 and 4). An end at or below the start leaves a count
    // under 1, which the shape check rejects.
    layer.output_channels = end - layer.split_start_channel;
  };
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_split", 32); };
  row.shape = [](NNLayer& layer, LayerSizing& sizing) {
    // The kernel reads the range straight out of every input pixel.
    if (layer.split_start_channel >= 0 && layer.output_channels >= 1 &&
        int64_t(layer.split_start_channel) + layer.output_channels <= layer.source_image_channels)
      return true;
    NNreportError(std::to_string(sizing.index) + ": split of channels " + std::to_string(layer.split_start_channel) +
                  " to " + std::to_string(int64_t(layer.split_start_channel) + layer.output_channels) + " from " +
                  std::to_string(layer.source_image_channels) + " channels: the network file is damaged");
    return false;
  };
  row.intArgument = &NNLayer::split_start_channel;
  return row;
}
