// "Tile" (NNLayer_Tile): the input repeated over the file's target size.
#include <cassert>

#include "NNLayer_Operations.h"
#include "NNOperation.h"

bool NNLayer_Tile::loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                                       kernelDimensionsEnum dimensions) {
  assert(operation == oeTile && "operation == oeTile");
  return NNLayer::loadLayerFromStream(stream, name, context, device, dimensions);
}

// Unlike reshape, there is no element-count check: any target size is accepted, and the kernel
// repeats the input over it. False is returned only when input 0 is missing.
bool NNLayer_Tile::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  setOutputSize(*this, target_width, target_height, target_channels);
  return true;
}

NN_OPERATION(tile) {
  NNOperation row("Tile");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Tile>(); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { readTargetShape(stream, layer); };
  // The output size comes from the file's target, and the source size from input 0.
  row.kernels = [](const KernelLoad& load) { return load.single("kernel_tile", 32); };
  return row;
}
