// NNOperation
//
// Sections: kernel gathering, shared shape rules, shared payload readers, table lookup.
#include "NNOperation.h"

#include <algorithm>
#include <cassert>

namespace {
// A damaged file can declare sizes no network needs (a billion channels, a huge split); they
// are refused before anything is allocated, so a bad file cannot cost gigabytes first. The
// largest real layer output is a tile of 1088 x 1088 pixels with 64 channels (2^26 floats).
constexpr int64_t kMaxChannels = int64_t(1) << 16;
constexpr int64_t kMaxLayerElements = int64_t(1) << 28;
}  // namespace

// ---------------------------------------------------------------- kernel gathering

bool KernelLoad::single(const char* file, int localX) const {
  return layer.addKernel(file, name, context, device, localX);
}

bool KernelLoad::part(int index, const char* file, int localX, const char* define) const {
  return layer.addKernel(file, name + "_" + std::to_string(index), context, device, localX, define);
}

bool KernelLoad::text(const std::string& source, int localX) const {
  return layer.loadKernelFromString(source, name, context, device, localX, 0);
}

// ---------------------------------------------------------------- shared shape rules

bool keepChannels(NNLayer& layer, LayerSizing&) {
  layer.output_channels = layer.source_image_channels;
  return true;
}

bool channelsFromFile(NNLayer&, LayerSizing&) { return true; }

bool doubleSize(NNLayer& layer, LayerSizing& sizing) {
  sizing.width *= 2;
  sizing.height *= 2;
  return keepChannels(layer, sizing);
}

bool onePixel(NNLayer& layer, LayerSizing& sizing) {
  sizing.width = sizing.height = 1;
  return keepChannels(layer, sizing);
}

bool sizeOfNextInput(NNLayer& layer, LayerSizing& sizing) {
  if (!sizing.nextInput) {
    NNreportError("No input size for layer " + std::to_string(sizing.index));
    return false;
  }
  if (layer.output_channels == 0) layer.output_channels = sizing.inputChannels;
  layer.source_image_width = layer.output_image_width = sizing.nextInput->width;
  layer.source_image_height = layer.output_image_height = sizing.nextInput->height;
  sizing.width = layer.output_image_width;
  sizing.height = layer.output_image_height;
  sizing.tookInput = true;
  return true;
}

bool plausibleSize(int index, int32_t operation, int64_t width, int64_t height, int64_t channels) {
  if (width >= 0 && height >= 0 && channels >= 0 && channels <= kMaxChannels && width * height <= kMaxLayerElements &&
      width * height * channels <= kMaxLayerElements)
    return true;
  NNreportError("Layer " + std::to_string(index) + " (" + fourCCText(operation) + ") declares an output of " +
                std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(channels) +
                ", more than any network needs: the network file is damaged");
  return false;
}

// ---------------------------------------------------------------- shared payload readers

void readStrides(NNLayer& layer, std::istream& stream) {
  readInt32(stream);
  layer.strides = readInt32(stream);
}

void readPooling(NNLayer& layer, std::istream& stream, cl_context) {
  readStrides(layer, stream);
  readInt32(stream);
  layer.pool_size = readInt32(stream);
}

void readConvolution(NNLayer& layer, std::istream& stream, cl_context context) {
  readStrides(layer, stream);
  if (modelFileVersion >= 2) {
    readInt32(stream);
    layer.dilation_rate = readInt32(stream);
  }
  const bool separable = layer.operation == oeSeparableConv2D;
  layer.activation = readInt32(stream);
  layer.output_channels = readInt32(stream);
  layer.filter_width = readInt32(stream);
  layer.filter_height = readInt32(stream);
  layer.source_image_channels = readInt32(stream);
  const int64_t count =
      separable
          ? arraySize({layer.filter_width, layer.filter_height, layer.source_image_channels})
          : arraySize({layer.filter_width, layer.filter_height, layer.source_image_channels, layer.output_channels});
  layer.weights = readFloatArray(stream, count);
  if (separable) {
    layer.output_channels = readInt32(stream);
    readInt32(stream);
    readInt32(stream);
    // The point-wise half reads what the depth-wise half wrote: the same channels.
    if (readInt32(stream) != layer.source_image_channels)
      throw std::length_error("separable halves disagree on channels");
    layer.pointwiseWeights = readFloatArray(stream, arraySize({layer.source_image_channels, layer.output_channels}));
  }
  if (layer.operation == oeDepthwiseConv2D) layer.output_channels = layer.source_image_channels;
  // A zero in the filter's shape leaves the kernels a weight buffer they would read anyway.
  if (layer.weights.empty() || (separable && layer.pointwiseWeights.empty()))
    throw std::length_error("a convolution without weights");
  layer.biases = readBiases(stream, layer.output_channels);

  // Every non-empty array goes to the device; a layer with none, or with a failed upload, cannot run.
  cl_int status = -1;
  bool failed = false;
  for (auto [host, buffer] :
       {std::pair{&layer.weights, &layer.weightsBuffer}, std::pair{&layer.pointwiseWeights, &layer.pointwiseBuffer},
        std::pair{&layer.biases, &layer.biasesBuffer}}) {
    if (host->empty()) continue;
    *buffer = layer.uploadReadOnly(context, *host, status, __LINE__);
    failed |= status != CL_SUCCESS;
  }
  if (failed || status != CL_SUCCESS) throw std::logic_error("Failed to init layer");
}

void appendArguments(NNLayer& layer, std::istream& stream, int count) {
  for (int i = 0; i < count; ++i) layer.arguments.push_back(readFloat32(stream));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// ---------------------------------------------------------------- table lookup

// Defined in the generated NNOperationTable.cpp: one call per row file.
std::vector<NNOperation> collectOperationRows();

const std::vector<NNOperation>& operationTable() {
  static const std::vector<NNOperation> table = [] {
    std::vector<NNOperation> rows = collectOperationRows();
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < i; ++j) assert(rows[i].code != rows[j].code && "two operation rows share one code");
    return rows;
  }();
  return table;
}

const NNOperation* findOperation(int32_t code) {
  const std::vector<NNOperation>& table = operationTable();
  const auto row = std::find_if(table.begin(), table.end(), [&](const NNOperation& r) { return r.code == code; });
  return row == table.end() ? nullptr : &*row;
}
