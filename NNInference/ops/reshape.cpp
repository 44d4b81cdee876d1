// "Resh" (NNLayer_Reshape): the input read as the file's target width × height × channels;
// the element count must stay.
#include <cassert>

#include "NNLayer_Operations.h"
#include "NNOperation.h"

bool NNLayer_Reshape::loadLayerFromStream(std::istream& stream, std::string name, cl_context context,
                                          cl_device_id device, kernelDimensionsEnum dimensions) {
  assert(operation == oeReshape && "operation == oeReshape");
  return NNLayer::loadLayerFromStream(stream, name, context, device, dimensions);
}

bool NNLayer_Reshape::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeReshape && "operation == oeReshape");
  return NNLayer::loadKernel(context, device, name);
}

// For example, an 8×8×4 input (256 elements) reshaped to 16×16×1 passes, while 16×16×2 (512)
// records sizeError. The output size is set before the check, so even a mismatched layer reports
// the target shape. The result is false only when there is no input.
bool NNLayer_Reshape::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  // int64, so that large targets cannot wrap the product.
  const int64_t target = int64_t(target_width) * target_height * target_channels;
  const int64_t input = layerElements(*inbound[0]);
  setOutputSize(*this, target_width, target_height, target_channels);
  if (target != input)
    sizeError = "Reshape calculateOutputSize error: " + std::to_string(target_width) + "x" +
                std::to_string(target_height) + "x" + std::to_string(target_channels) + " != " + std::to_string(input);
  return true;
}

NN_OPERATION(reshape) {
  NNOperation row("Resh");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Reshape>(); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context) { readTargetShape(stream, layer); };
  row.kernels = [](const KernelLoad& load) {
    // The elements are copied unchanged; only the shape read by later layers differs.
    load.layer.inPlace = true;
    return load.single("kernel_copy", 8);
  };
  return row;
}
