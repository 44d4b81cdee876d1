/*
 * Implements the reshape, tile, transpose and concatenate layers. Each class reads what it needs
 * from the model stream, such as a target shape or a transpose mode. Where it has a loadKernel,
 * that method picks its kernel and decides whether the layer may run in place. calculateOutputSize
 * derives source and output sizes from the inbound layers. Invalid shapes are stored in sizeError
 * while the method still returns true, so NNModel::calculateImageSizes reports them and aborts
 * sizing. Small helpers in an unnamed namespace read a target shape, copy an input's sizes and set
 * the output size.
 */
#include "NNLayer_Operations.h"

#include <cassert>

namespace {
void readTargetShape(std::istream& stream, NNLayer& layer) {
  layer.target_width = readInt32(stream);
  layer.target_height = readInt32(stream);
  layer.target_channels = readInt32(stream);
}

void takeSourceSize(NNLayer& layer, const NNLayer& input) {
  layer.source_image_width = input.output_image_width;
  layer.source_image_height = input.output_image_height;
  layer.source_image_channels = input.output_channels;
}

void setOutputSize(NNLayer& layer, int width, int height, int channels) {
  layer.output_image_width = width;
  layer.output_image_height = height;
  layer.output_channels = channels;
}

// Computed in 64 bits so that width × height × channels cannot overflow int.
int64_t elementCount(const NNLayer& layer) {
  return int64_t(layer.output_image_width) * layer.output_image_height * layer.output_channels;
}
}  // namespace

// ---------------------------------------------------------------- NNLayer_Reshape

bool NNLayer_Reshape::loadLayerFromStream(std::istream& stream, std::string, cl_context, cl_device_id,
                                          kernelDimensionsEnum dimensions) {
  assert(operation == oeReshape && "operation == oeReshape");
  // This value is overridden: readLayer calls loadKernel after loadLayerFromStream, and loadKernel
  // sets inPlace to true.
  inPlace = false;
  kernelDimensions = dimensions;
  readTargetShape(stream, *this);
  return true;
}

bool NNLayer_Reshape::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeReshape && "operation == oeReshape");
  // The element count stays the same, so the result may share its input's buffer when the input
  // has no other reader.
  inPlace = true;
  kernelDimensions = kdWidthHeight;
  return addKernel("kernel_copy", name, context, device, 8);
}

bool NNLayer_Reshape::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  // For example, a target of 2 × 3 × 4 = 24 matches a 4 × 6 × 1 input, while 2 × 3 × 5 = 30 would
  // set sizeError.
  const int64_t target = int64_t(target_width) * target_height * target_channels;
  const int64_t input = elementCount(*inbound[0]);
  setOutputSize(*this, target_width, target_height, target_channels);
  if (target != input)
    sizeError = "Reshape calculateOutputSize error: " + std::to_string(target_width) + "x" +
                std::to_string(target_height) + "x" + std::to_string(target_channels) + " != " + std::to_string(input);
  return true;
}

// ---------------------------------------------------------------- NNLayer_Tile

bool NNLayer_Tile::loadLayerFromStream(std::istream& stream, std::string, cl_context, cl_device_id,
                                       kernelDimensionsEnum dimensions) {
  assert(operation == oeTile && "operation == oeTile");
  inPlace = false;
  kernelDimensions = dimensions;
  readTargetShape(stream, *this);
  return true;
}

bool NNLayer_Tile::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  // The output takes the target shape from the file, whatever the input's size.
  setOutputSize(*this, target_width, target_height, target_channels);
  return true;
}

// ---------------------------------------------------------------- NNLayer_Transpose

bool NNLayer_Transpose::loadLayerFromStream(std::istream& stream, std::string, cl_context, cl_device_id,
                                            kernelDimensionsEnum dimensions) {
  inPlace = false;
  kernelDimensions = dimensions;
  // Only mode 1 passes sizing; any other value turns into a size error in calculateOutputSize.
  transposeMode = readInt32(stream);
  return true;
}

bool NNLayer_Transpose::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeTranspose && "operation == oeTranspose");
  // Reads other pixels than it writes, so it may never write over its input.
  inPlace = false;
  kernelDimensions = kdWidthHeight;
  return addKernel("kernel_transpose", name, context, device, 8);
}

bool NNLayer_Transpose::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  // Mode 1000 is reserved and was never implemented; a file asking for it is treated like any bad mode.
  if (transposeMode != 1) sizeError = "invalid transpose mode";
  // Width and channels trade places: an 8 × 5 × 3 input gives a 3 × 5 × 8 output.
  setOutputSize(*this, source_image_channels, source_image_height, source_image_width);
  return true;
}

// ---------------------------------------------------------------- NNLayer_Concatenate

bool NNLayer_Concatenate::loadKernel(cl_context context, cl_device_id device, std::string name) {
  assert(operation == oeConcatenate && "operation == oeConcatenate");
  kernelDimensions = kdWidthHeight;
  // The kernels bind two or three input buffers; any other count cannot run.
  if (hasInput(0) && hasInput(1) && !hasInput(2)) return addKernel("kernel_concatenate2", name, context, device, 8);
  if (hasInput(0) && hasInput(1) && hasInput(2) && !hasInput(3))
    return addKernel("kernel_concatenate3", name, context, device, 8);
  // readLayer lets this exception reach loadModelFromStream, which reports a load-layer exception
  // for this layer's index.
  throw std::runtime_error("concatenation needs 2 or 3 inputs");
}

bool NNLayer_Concatenate::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  takeSourceSize(*this, *inbound[0]);
  // The counts of the second and third inputs are kept separately for the kernels; 0 stands for an
  // absent input.
  source_image_2_channels = inbound[1] ? inbound[1]->output_channels : 0;
  source_image_3_channels = inbound[2] ? inbound[2]->output_channels : 0;
  inputCount = 0;
  int channels = 0;
  // Every connected slot counts, so three inputs of 16, 8 and 3 channels give 27 output channels.
  // Every input must match the first input's width and height.
  for (int i = 0; i < kMaxInbound; ++i) {
    if (!inbound[i]) continue;
    ++inputCount;
    channels += inbound[i]->output_channels;
    if (inbound[i]->output_image_width != source_image_width ||
        inbound[i]->output_image_height != source_image_height)
      sizeError = "Concatenate input sizes mismatch";
  }
  setOutputSize(*this, source_image_width, source_image_height, channels);
  return true;
}
