// "co2d": 2-D convolution with bias and activation. Stride-1 layers run the blocked kernel,
// which can also read the two inputs of a concatenation as one (NNModel::foldConcatenations);
// 1×1 filters the point-wise kernel, the others kernel_conv2dt.
#include <algorithm>

#include "NNOperation.h"

namespace {
const char* const kFile = "NNInference/ops/conv2d";

// Stride-1 convolutions run kernel_conv2d_blocked: output channels in vectors of 4 (up to 4
// channels), 8, or 16 where the device's native vectors are that wide (AVX-512 CPUs: a
// padded 16-wide vector still beats two 8-wide ones there), and as many adjacent pixels per
// work item as keep the sums in registers (twice as many registers with 16-wide vectors).
// Its weights go to the device regrouped as tap, input channel, output channel (padded).
bool loadBlockedConvolution(NNLayer& layer, cl_context context, cl_device_id device, const std::string& name) {
  const char* text = kernelText("kernel_conv2d_blocked");
  if (!text) {
    NNreportError("kernel not found kernel_conv2d_blocked\n");
    return false;
  }
  cl_uint nativeWidth = 0;
  if (clGetDeviceInfo(device, CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, sizeof nativeWidth, &nativeWidth, nullptr) !=
      CL_SUCCESS)
    nativeWidth = 0;
  const bool wide = nativeWidth >= 16;
  const int vectorWidth = layer.output_channels <= 4 ? 4 : layer.output_channels <= 8 || !wide ? 8 : 16;
  const int groups = (layer.output_channels + vectorWidth - 1) / vectorWidth;
  layer.columnsPerItem = std::clamp((wide ? 16 : 12) / groups, 1, 8);

  const int taps = layer.filter_width * layer.filter_height, channels = layer.source_image_channels;
  const int padded = groups * vectorWidth;
  // Then one pixel of zeros for the taps beyond the left and right edges, in whole vectors,
  // and the biases, padded.
  const size_t zeros = size_t(channels + vectorWidth - 1) / size_t(vectorWidth) * size_t(vectorWidth);
  const size_t biasesAt = size_t(taps) * channels * padded + zeros;
  std::vector<float> regrouped(biasesAt + size_t(padded), 0.0f);
  for (int o = 0; o < layer.output_channels; ++o) {
    for (int t = 0; t < taps; ++t)
      for (int c = 0; c < channels; ++c)
        regrouped[(size_t(t) * channels + c) * padded + o] = layer.weights[(size_t(o) * taps + t) * channels + c];
    if (size_t(o) < layer.biases.size()) regrouped[biasesAt + size_t(o)] = layer.biases[size_t(o)];
  }
  if (layer.weightsBuffer) oclCheck(clReleaseMemObject(layer.weightsBuffer), kFile, __LINE__);
  cl_int status = CL_SUCCESS;
  layer.weightsBuffer = layer.uploadReadOnly(context, regrouped, status, __LINE__);
  if (status != CL_SUCCESS) throw std::logic_error("Failed to init layer");

  std::string source = text;
  replaceAll(source, "VECTOR_WIDTH", std::to_string(vectorWidth));
  replaceAll(source, "COLUMNS_PER_ITEM", std::to_string(layer.columnsPerItem));
  return layer.loadKernelFromString(source, name, context, device, 32, 0);
}
}  // namespace

NN_OPERATION(conv2d) {
  NNOperation row("co2d");
  row.read = readConvolution;
  row.kernels = [](const KernelLoad& load) {
    NNLayer& layer = load.layer;
    if (layer.runsBlocked()) return loadBlockedConvolution(layer, load.context, load.device, load.name);
    return load.single(
        layer.filter_width == 1 && layer.filter_height == 1 ? "kernel_point_wise_conv" : "kernel_conv2dt", 32);
  };
  row.fixedInputChannels = true;
  row.samePixels = true;
  row.shape = channelsFromFile;
  return row;
}
