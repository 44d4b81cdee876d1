// "dens" (NNLayer_Dense): out[o] = activation(b[o] + Σi in[i] · w[i·Cout + o]) over the whole
// flattened input, one work item per output.
#include <cassert>

#include "NNLayer_LinAlg.h"
#include "NNOperation.h"

// Debug builds stop here if this layer carries another operation code; the loading itself is the
// base class's.
bool NNLayer_Dense::loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                                        kernelDimensionsEnum dimensions) {
  assert(operation == oeDense && "operation == oeDense");
  return NNLayer::loadLayerFromStream(stream, name, context, device, dimensions);
}

bool NNLayer_Dense::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeDense && "operation == oeDense");
  return NNLayer::loadKernel(context, device, name);
}

// Returns false only when input 0 is missing. A size mismatch is recorded in sizeError and true is
// still returned, so callers must read sizeError as well as the result.
bool NNLayer_Dense::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  const NNLayer& input = *inbound[0];
  source_image_width = input.output_image_width;
  source_image_height = input.output_image_height;
  // The input is flattened: a 4×4×8 input gives 128 elements, so the file's source_image_channels
  // must be 128. The product is taken in int64 so that large images cannot wrap it.
  const int64_t elements = int64_t(input.output_image_width) * input.output_image_height * input.output_channels;
  // The weights cover exactly source_image_channels input elements; any other input would be read out of bounds.
  if (elements != source_image_channels)
    sizeError =
        "Dense input size mismatch: " + std::to_string(elements) + " != " + std::to_string(source_image_channels);
  // output_channels is left as the file gave it, so the result is a 1×1 image with Cout channels.
  output_image_width = output_image_height = 1;
  return true;
}

NN_OPERATION(dense) {
  NNOperation row("dens");
  row.create = [](int32_t) -> std::unique_ptr<NNLayer> { return std::make_unique<NNLayer_Dense>(); };
  row.read = [](NNLayer& layer, std::istream& stream, cl_context context) {
    layer.activation = readInt32(stream);
    layer.source_image_channels = readInt32(stream);
    layer.output_channels = readInt32(stream);
    // Cin rows of Cout weights each, which is the layout that w[i·Cout + o] indexes.
    layer.weights = readFloatArray(stream, arraySize({layer.source_image_channels, layer.output_channels}));
    layer.biases = readBiases(stream, layer.output_channels);
    cl_int status = CL_SUCCESS;
    if (!layer.weights.empty()) layer.weightsBuffer = layer.uploadReadOnly(context, layer.weights, status, __LINE__);
    if (!layer.biases.empty()) layer.biasesBuffer = layer.uploadReadOnly(context, layer.biases, status, __LINE__);
  };
  row.kernels = [](const KernelLoad& load) {
    // One work item per output channel, which matches one dot product per output.
    load.layer.kernelDimensions = kdChannels;
    return load.single("kernel_dense", 16);
  };
  return row;
}
