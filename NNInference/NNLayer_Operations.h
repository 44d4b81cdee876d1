// Layers that move data without arithmetic: reshape, tiling, transposition and
// channel concatenation. Each sets its own output size; each is defined in its
// operation's row file (ops/reshape.cpp, tile.cpp, transpose.cpp, concatenate.cpp).
#pragma once

#include "NNLayer.h"

// --- Shared by the four row files ---
inline void readTargetShape(std::istream& stream, NNLayer& layer) {
  layer.target_width = readInt32(stream);
  layer.target_height = readInt32(stream);
  layer.target_channels = readInt32(stream);
}

inline void takeSourceSize(NNLayer& layer, const NNLayer& input) {
  layer.source_image_width = input.output_image_width;
  layer.source_image_height = input.output_image_height;
  layer.source_image_channels = input.output_channels;
}

inline void setOutputSize(NNLayer& layer, int width, int height, int channels) {
  layer.output_image_width = width;
  layer.output_image_height = height;
  layer.output_channels = channels;
}

inline int64_t layerElements(const NNLayer& layer) {
  return int64_t(layer.output_image_width) * layer.output_image_height * layer.output_channels;
}

// "Resh": reinterprets the input as target width × height × channels (same element count).
class NNLayer_Reshape : public NNLayer {
 public:
  NNLayer_Reshape() : NNLayer(oeReshape) {}
  bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                           kernelDimensionsEnum dimensions) override;
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;
};

// "Tile": repeats the input over the target size.
class NNLayer_Tile : public NNLayer {
 public:
  NNLayer_Tile() : NNLayer(oeTile) {}
  bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                           kernelDimensionsEnum dimensions) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;
};

// "tpos": exchanges the width and channel axes (mode 1, the only valid mode).
class NNLayer_Transpose : public NNLayer {
 public:
  NNLayer_Transpose() : NNLayer(oeTranspose) {}
  bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                           kernelDimensionsEnum dimensions) override;
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;

  int transposeMode = 0;
};

// "conc": the channels of 2 or 3 inputs of equal width and height, one after the other.
class NNLayer_Concatenate : public NNLayer {
 public:
  NNLayer_Concatenate() : NNLayer(oeConcatenate) {}
  bool loadKernel(cl_context context, cl_device_id device, std::string name) override;
  bool calculateOutputSize(NNLayer* inbound[kMaxInbound]) override;

  int inputCount = 0;
};
