/*
 * Implements the matrix-product and fully connected layers. Each layer's loadKernel picks its
 * kernel, and each layer derives its sizes from its inbound layers in calculateOutputSize. A shape
 * mismatch is recorded in sizeError while the call still returns true, so calculateImageSizes
 * reports it and stops. A false return, given only when a required input is missing, sends sizing
 * to the model's generic path. The dense layer also reads its activation, channel counts, weights
 * and biases from the model stream and uploads them to read-only device buffers.
 */
#include "NNLayer_LinAlg.h"

#include <cassert>

// ---------------------------------------------------------------- NNLayer_Matmul

bool NNLayer_Matmul::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeMatmul && "operation == oeMatmul");
  kernelDimensions = kdChannels;
  // Launched over the channel dimension set just above.
  return addKernel("kernel_matmul", name, context, device, 16);
}

bool NNLayer_Matmul::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  // Both operands are required; a missing one hands sizing to NNModel::sizeLayer.
  if (!inbound[0] || !inbound[1]) return false;
  const NNLayer& a = *inbound[0];
  const NNLayer& b = *inbound[1];
  source_image_width = a.output_image_width;
  source_image_height = a.output_image_height;
  source_image_channels = a.output_channels;
  source_image_2_channels = b.output_channels;
  // A mismatch does not stop the sizes below from being set; the caller sees sizeError and fails
  // sizing.
  if (a.output_channels != b.output_image_height)
    sizeError = "calculateOutputSize matmul error: channels don't match: " + std::to_string(a.output_channels) +
                " != " + std::to_string(b.output_image_height);
  // For example, a with height 5 and 4 channels times b with height 4 and 3 channels gives a 1 × 5
  // × 3 output.
  output_image_width = 1;
  output_image_height = a.output_image_height;
  output_channels = b.output_channels;
  return true;
}

// ---------------------------------------------------------------- NNLayer_Dense

bool NNLayer_Dense::loadLayerFromStream(std::istream& stream, std::string, cl_context context, cl_device_id,
                                        kernelDimensionsEnum dimensions) {
  assert(operation == oeDense && "operation == oeDense");
  // The output has another size than the input, so it cannot overwrite the input's buffer.
  inPlace = false;
  kernelDimensions = dimensions;
  activation = readInt32(stream);
  source_image_channels = readInt32(stream);
  output_channels = readInt32(stream);
  // Weights hold source_image_channels × output_channels floats; the header formula indexes them
  // as w[i·Cout + o].
  weights = readFloatArray(stream, arraySize({source_image_channels, output_channels}));
  biases = readBiases(stream, output_channels);
  cl_int status = CL_SUCCESS;
  // Each device buffer is created only when its host array has data.
  if (!weights.empty()) weightsBuffer = uploadReadOnly(context, weights, status, __LINE__);
  if (!biases.empty()) biasesBuffer = uploadReadOnly(context, biases, status, __LINE__);
  return true;
}

bool NNLayer_Dense::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeDense && "operation == oeDense");
  kernelDimensions = kdChannels;
  return addKernel("kernel_dense", name, context, device, 16);
}

// Here source_image_channels is the flattened input length read from the file. It is compared, not
// overwritten, and output_channels also stays as loaded.
bool NNLayer_Dense::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  const NNLayer& input = *inbound[0];
  source_image_width = input.output_image_width;
  source_image_height = input.output_image_height;
  // The product is computed in 64 bits so large layer sizes cannot overflow int. For example, a 4
  // × 4 × 8 input gives 128 elements, which must equal the stored channel count.
  const int64_t elements = int64_t(input.output_image_width) * input.output_image_height * input.output_channels;
  // The weights cover exactly source_image_channels input elements; any other input would be read out of bounds.
  if (elements != source_image_channels)
    sizeError = "Dense input size mismatch: " + std::to_string(elements) + " != " +
                std::to_string(source_image_channels);
  output_image_width = output_image_height = 1;
  return true;
}
