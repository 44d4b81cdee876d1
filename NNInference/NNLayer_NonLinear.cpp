/*
 * Implements the clip layer. Loading reads the minimum and maximum from the stream; loadKernel
 * then marks the layer in place and selects the clip kernel. Sizing copies the single input's
 * width, height and channels to the output.
 */
#include "NNLayer_NonLinear.h"

#include <cassert>

bool NNLayer_NonLinear::loadLayerFromStream(std::istream& stream, std::string, cl_context, cl_device_id,
                                            kernelDimensionsEnum dimensions) {
  assert(operation == oeClip && "operation == oeClip");
  kernelDimensions = dimensions;
  clipMinimum = readFloat32(stream);
  clipMaximum = readFloat32(stream);
  return true;
}

bool NNLayer_NonLinear::loadKernel(cl_context context, cl_device_id device, std::string name) {
  // Returns false for any other operation.
  if (operation != oeClip) return false;
  // In place lets manageColocations write the result over the input's buffer when this layer is
  // the input's last reader.
  inPlace = true;
  kernelDimensions = kdWidthHeight;
  return addKernel("kernel_activation_clip", name, context, device, 16);
}

bool NNLayer_NonLinear::calculateOutputSize(NNLayer* inbound[kMaxInbound]) {
  if (!inbound[0]) return false;
  // A second input is recorded as a size error; the first input still sets the sizes.
  if (inbound[1]) sizeError = "Clip takes one input only";
  const NNLayer& input = *inbound[0];
  source_image_width = input.output_image_width;
  source_image_height = input.output_image_height;
  source_image_channels = input.output_channels;
  output_image_width = input.output_image_width;
  output_image_height = input.output_image_height;
  output_channels = input.output_channels;
  return true;
}
