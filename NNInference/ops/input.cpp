// "inpu": a network input, sized by the next input size; no kernel. Files below version 4
// carry no channel count (3); 0 takes the caller's count at sizing.
#include "NNOperation.h"

NN_OPERATION(input) {
  NNOperation row("inpu");
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) {
    layer.output_channels = layer.source_image_channels = modelFileVersion >= 4 ? readInt32(stream) : 3;
  };
  row.source = true;
  row.shape = sizeOfNextInput;
  return row;
}
