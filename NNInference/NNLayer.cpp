// NNLayer
//
// Sections:
//   stream reading helpers
//   construction and destruction
//   payload reader (loadLayerFromStream) and weight upload
//   kernel gathering (loadKernel, loadKernelFromString)
//   macro filling (applyMacros) and kernel creation (createKernel)
//   execution (processImages*, executeKernel)
#include "NNLayer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "NNKernelSources.h"

namespace {
const char* const kFile = "NNInference/NNLayer";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

int64_t remainingBytes(std::istream& stream) {
  const std::streampos here = stream.tellg();
  if (here < 0) return 0;
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.seekg(here);
  return int64_t(end - here);
}

bool isOneOf(int32_t operation, std::initializer_list<int32_t> codes) {
  for (int32_t code : codes)
    if (operation == code) return true;
  return false;
}
}  // namespace

// ---------------------------------------------------------------- stream reading helpers

thread_local int modelFileVersion = 0;

int32_t readInt32(std::istream& stream) {
  unsigned char bytes[4] = {};
  if (!stream.read(reinterpret_cast<char*>(bytes), 4)) throw ModelTruncatedError();
  return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

float readFloat32(std::istream& stream) {
  const uint32_t bits = uint32_t(readInt32(stream));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int64_t arraySize(std::initializer_list<int64_t> factors) {
  int64_t count = 1;
  for (int64_t factor : factors) {
    if (factor < 0) throw std::length_error("negative array size " + std::to_string(factor));
    // No file holds 2^40 floats: a larger product can only come from damaged sizes.
    if (factor != 0 && count > (int64_t(1) << 40) / factor) throw ModelTruncatedError();
    count *= factor;
  }
  return count;
}

std::vector<float> readFloatArray(std::istream& stream, int64_t count) {
  if (count < 0) throw std::length_error("negative array size " + std::to_string(count));
  if (count > remainingBytes(stream) / 4) throw ModelTruncatedError();
  std::vector<float> values(size_t(count), 0.0f);
  for (float& value : values) value = readFloat32(stream);
  return values;
}

std::vector<float> readBiases(std::istream& stream, int64_t outputChannels) {
  // The kernels read one bias per output channel when there are any, so a shorter list
  // would have them read past its end.
  const int32_t count = readInt32(stream);
  if (count != 0 && count != outputChannels)
    throw std::length_error(std::to_string(count) + " biases for " + std::to_string(outputChannels) + " outputs");
  return readFloatArray(stream, count);
}

const char* kernelText(const std::string& name) {
  for (int i = 0; i < nnKernelSourceCount; ++i)
    if (name == nnKernelSources[i].name) return nnKernelSources[i].text;
  return nullptr;
}

std::string fourCCText(int32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = char(uint32_t(code) >> (8 * i) & 0xFF);
  // A damaged file holds any bytes here; messages carry only printable text.
  for (char c : text)
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", uint32_t(code));
      return hex;
    }
  return text;
}

// ---------------------------------------------------------------- construction and destruction

NNLayer::NNLayer(int32_t operation) : operation(operation) {
  inboundLayers.fill(-1);
  runInbound.fill(-1);
  // "AX+B" carries no payload; starting as the identity keeps its kernel arguments bound.
  if (operation == oeLinear) arguments = {1.0f, 0.0f};
}

NNLayer::~NNLayer() { releaseDeviceObjects(); }

void NNLayer::releaseDeviceObjects() {
  for (cl_kernel& kernel : kernels) {
    if (kernel) oclCheck(clReleaseKernel(kernel), kFile, __LINE__);
    kernel = nullptr;
  }
  for (cl_mem* buffer : {&weightsBuffer, &pointwiseBuffer, &biasesBuffer, &columnSumsBuffer, &perChannelBuffer}) {
    if (*buffer) oclCheck(clReleaseMemObject(*buffer), kFile, __LINE__);
    *buffer = nullptr;
  }
}

// ---------------------------------------------------------------- payload reader

cl_mem NNLayer::uploadReadOnly(cl_context context, const std::vector<float>& data, cl_int& status, int line) {
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(float),
                                 const_cast<float*>(data.data()), &status);
  oclCheck(status, kFile, line);
  return buffer;
}

bool NNLayer::loadLayerFromStream(std::istream& stream, std::string, cl_context context, cl_device_id,
                                  kernelDimensionsEnum dimensions) {
  inPlace = false;
  kernelDimensions = dimensions;
  const bool convolution = isOneOf(operation, {oeConv2D, oeDepthwiseConv2D, oeSeparableConv2D});
  const bool pooling = isOneOf(operation, {oeMaxPooling, oeAveragePooling});

  if (operation == oeInput) {
    output_channels = source_image_channels = modelFileVersion >= 4 ? readInt32(stream) : 3;
    return true;
  }
  if (operation == oeZero) {
    output_channels = source_image_channels = readInt32(stream);
    return true;
  }
  if (convolution || pooling) {
    readInt32(stream);
    strides = readInt32(stream);
  }
  if (convolution && modelFileVersion >= 2) {
    readInt32(stream);
    dilation_rate = readInt32(stream);
  }
  if (pooling) {
    readInt32(stream);
    pool_size = readInt32(stream);
  }
  if (convolution) return readConvolution(stream, context);

  switch (operation) {
    case oeGroupNorm: {
      groups = readInt32(stream);
      source_image_channels = readInt32(stream);
      weights = readFloatArray(stream, source_image_channels);
      output_channels = readInt32(stream);
      // Normalising keeps the channels; the kernels index scales and offsets alike.
      if (output_channels != source_image_channels)
        throw std::length_error("group norm from " + std::to_string(source_image_channels) + " to " +
                                std::to_string(output_channels) + " channels");
      biases = readFloatArray(stream, output_channels);
      cl_int status = CL_SUCCESS;
      if (!weights.empty()) weightsBuffer = uploadReadOnly(context, weights, status, __LINE__);
      if (!biases.empty()) biasesBuffer = uploadReadOnly(context, biases, status, __LINE__);
      return true;
    }
    case oeBilateral:
    case oeIIRBlur:
    case oeIIRBlurHorizontal:
    case oeIIRBlurVertical:
    case oeMedian:
    case oeSwitchableBlur:
      appendArguments(stream, 2);
      return true;
    case oeSaturation:
      appendArguments(stream, 1);
      return true;
    case oeMix2:
      appendArguments(stream, 6);
      return true;
    case oeSplit: {
      split_start_channel = readInt32(stream);
      const int end = readInt32(stream);
      output_channels = end - split_start_channel;
      return true;
    }
    default:
      return true;  // no payload
  }
}

void NNLayer::appendArguments(std::istream& stream, int count) {
  for (int i = 0; i < count; ++i) arguments.push_back(readFloat32(stream));
}

bool NNLayer::readConvolution(std::istream& stream, cl_context context) {
  activation = readInt32(stream);
  output_channels = readInt32(stream);
  filter_width = readInt32(stream);
  filter_height = readInt32(stream);
  source_image_channels = readInt32(stream);
  const int64_t count = operation == oeSeparableConv2D
                            ? arraySize({filter_width, filter_height, source_image_channels})
                            : arraySize({filter_width, filter_height, source_image_channels, output_channels});
  weights = readFloatArray(stream, count);
  if (operation == oeSeparableConv2D) {
    output_channels = readInt32(stream);
    readInt32(stream);
    readInt32(stream);
    // The point-wise half reads what the depth-wise half wrote: the same channels.
    if (readInt32(stream) != source_image_channels) throw std::length_error("separable halves disagree on channels");
    pointwiseWeights = readFloatArray(stream, arraySize({source_image_channels, output_channels}));
  }
  if (operation == oeDepthwiseConv2D) output_channels = source_image_channels;
  // A zero in the filter's shape leaves the kernels a weight buffer they would read anyway.
  if (weights.empty() || (operation == oeSeparableConv2D && pointwiseWeights.empty()))
    throw std::length_error("a convolution without weights");
  biases = readBiases(stream, output_channels);

  // Every non-empty array goes to the device; a layer with none, or with a failed upload, cannot run.
  cl_int status = -1;
  bool failed = false;
  for (auto [host, buffer] : {std::pair{&weights, &weightsBuffer}, std::pair{&pointwiseWeights, &pointwiseBuffer},
                              std::pair{&biases, &biasesBuffer}}) {
    if (host->empty()) continue;
    *buffer = uploadReadOnly(context, *host, status, __LINE__);
    failed |= status != CL_SUCCESS;
  }
  if (failed || status != CL_SUCCESS) throw std::logic_error("Failed to init layer");
  return true;
}

// ---------------------------------------------------------------- kernel gathering

bool NNLayer::loadKernelFromString(std::string source, std::string name, cl_context, cl_device_id, int localX,
                                   int localY) {
  if (localX > 0) localWorkSizeX = localX;
  if (localY > 0) localWorkSizeY = localY;
  kernelSource += source + "\n";
  replaceAll(kernelSource, "KERNEL_NAME", name);
  return true;
}

bool NNLayer::addKernel(const std::string& file, const std::string& name, cl_context context, cl_device_id device,
                        int localX, const char* define) {
  const char* text = kernelText(file);
  if (!text) {
    NNreportError("kernel not found " + file + "\n");
    return false;
  }
  std::string source = text;
  if (define) source = std::string("#define ") + define + " 1\n" + source + "\n#undef " + define + "\n";
  return loadKernelFromString(source, name, context, device, localX, 0);
}

bool NNLayer::loadKernel(cl_context context, cl_device_id device, std::string name) {
  if (operation == oeNone || operation == oeInput) return true;
  kernelDimensions = kdWidthHeight;
  auto single = [&](const char* file, int localX) { return addKernel(file, name, context, device, localX); };
  auto part = [&](int index, const char* file, int localX, const char* define = nullptr) {
    return addKernel(file, name + "_" + std::to_string(index), context, device, localX, define);
  };

  switch (operation) {
    case oeConv2D:
      if (runsBlocked()) return loadBlockedConvolution(context, device, name);
      return single(filter_width == 1 && filter_height == 1 ? "kernel_point_wise_conv" : "kernel_conv2dt", 32);
    case oeDepthwiseConv2D: return single("kernel_depth_wise_conv", 16);
    case oeSeparableConv2D: return single("kernel_separableconv", 32);
    case oeMaxPooling: return single("kernel_max_pooling", 16);
    case oeAveragePooling:
      if (strides == 2) return single("kernel_average_pooling", 16);
      if (strides == 1)
        return single(pool_size == 3 ? "kernel_average_pooling_3x3strides1" : "kernel_average_pooling_strides1", 16);
      break;
    case oeGlobalAveragePooling:
      kernelDimensions = kdChannels;
      return single("kernel_global_average_pooling2d", 32);
    case oeGlobalMaxPooling:
      kernelDimensions = kdChannels;
      return single("kernel_global_max_pooling", 32);
    case oeIIRBlurHorizontal:
      kernelDimensions = kdHeight;
      inPlace = true;
      return single("kernel_iir_blur_horizontal", 32);
    case oeIIRBlurVertical:
      kernelDimensions = kdWidth;
      inPlace = true;
      return single("kernel_iir_blur_vertical", 32);
    case oeIIRBlur:
      inPlace = true;
      return part(0, "kernel_iir_blur_horizontal", 32) && part(1, "kernel_iir_blur_vertical", 32);
    case oeSwitchableBlur:
      inPlace = false;
      return part(0, "kernel_iir_blur_horizontal", 32) && part(1, "kernel_iir_blur_vertical", 32) &&
             part(2, "kernel_bilateral_filter", 32) && part(3, "kernel_median_filter", 32) &&
             part(4, "kernel_rgb2yuv", 32) && part(5, "kernel_median_luma_filter", 32) &&
             part(6, "kernel_yuv2rgb", 32);
    case oeGroupNorm:
      inPlace = true;
      return part(0, "kernel_groupnorm", 8, "SUM") && part(1, "kernel_matrix_vector", 8, "PLUS") &&
             part(2, "kernel_groupnorm", 8, "SQUARE") && part(3, "kernel_matrix_vector", 8, "MULTIPLY") &&
             part(4, "kernel_groupnorm_step2", 0, "AVERAGE") && part(5, "kernel_groupnorm_step2", 0, "DEVIATION");
    case oeZero:
      inPlace = false;
      return single("kernel_zero", 8);
    case oeAdd: inPlace = true; return single("kernel_add", 8);
    case oeSubtract: inPlace = true; return single("kernel_subtract", 8);
    case oeMultiply: inPlace = true; return single("kernel_mult", 8);
    case oeInvert: inPlace = true; return single("kernel_invert", 8);
    case oeElu: inPlace = true; return single("kernel_activation_elu", 16);
    case oeRelu: inPlace = true; return single("kernel_activation_relu", 16);
    case oeLeakyRelu3: inPlace = true; return single("kernel_activation_leakyrelu3", 16);
    case oeLeakyRelu1: inPlace = true; return single("kernel_activation_leakyrelu1", 16);
    case oeSigmoid: inPlace = true; return single("kernel_activation_sigmoid", 16);
    case oeLinear: inPlace = true; return single("kernel_linear_axplusb", 32);
    case oeSaturation: inPlace = true; return single("kernel_saturation", 32);
    case oeMix2: inPlace = true; return single("kernel_mix2", 8);
    case oeUpsampling2D: return single("kernel_upsampling2d", 16);
    case oeUpsamplingBilinear2D: return single("kernel_upsamplingbilinear2d", 16);
    case oeBilateral: return single("kernel_bilateral_filter", 16);
    case oeMedian: return single("kernel_median_filter", 32);
    case oeSplit: return single("kernel_split", 32);
    case oeTile: return single("kernel_tile", 32);
    default: break;
  }
  NNreportError("kernel not found " + fourCCText(operation) + "\n");
  return false;
}

// Stride-1 convolutions run kernel_conv2d_blocked: output channels in vectors of 4 (up to 4
// channels), 8, or 16 where the device's native vectors are that wide (AVX-512 CPUs: a
// padded 16-wide vector still beats two 8-wide ones there), and as many adjacent pixels per
// work item as keep the sums in registers (twice as many registers with 16-wide vectors).
// Its weights go to the device regrouped as tap, input channel, output channel (padded).
bool NNLayer::loadBlockedConvolution(cl_context context, cl_device_id device, const std::string& name) {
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
  const int vectorWidth = output_channels <= 4 ? 4 : output_channels <= 8 || !wide ? 8 : 16;
  const int groups = (output_channels + vectorWidth - 1) / vectorWidth;
  columnsPerItem = std::clamp((wide ? 16 : 12) / groups, 1, 8);

  const int taps = filter_width * filter_height, channels = source_image_channels, padded = groups * vectorWidth;
  // Then one pixel of zeros for the taps beyond the left and right edges, in whole vectors,
  // and the biases, padded.
  const size_t zeros = size_t(channels + vectorWidth - 1) / size_t(vectorWidth) * size_t(vectorWidth);
  const size_t biasesAt = size_t(taps) * channels * padded + zeros;
  std::vector<float> regrouped(biasesAt + size_t(padded), 0.0f);
  for (int o = 0; o < output_channels; ++o) {
    for (int t = 0; t < taps; ++t)
      for (int c = 0; c < channels; ++c)
        regrouped[(size_t(t) * channels + c) * padded + o] = weights[(size_t(o) * taps + t) * channels + c];
    if (size_t(o) < biases.size()) regrouped[biasesAt + size_t(o)] = biases[size_t(o)];
  }
  if (weightsBuffer) oclCheck(clReleaseMemObject(weightsBuffer), kFile, __LINE__);
  cl_int status = CL_SUCCESS;
  weightsBuffer = uploadReadOnly(context, regrouped, status, __LINE__);
  if (status != CL_SUCCESS) throw std::logic_error("Failed to init layer");

  std::string source = text;
  replaceAll(source, "VECTOR_WIDTH", std::to_string(vectorWidth));
  replaceAll(source, "COLUMNS_PER_ITEM", std::to_string(columnsPerItem));
  return loadKernelFromString(source, name, context, device, 32, 0);
}

// ---------------------------------------------------------------- macro filling and kernel creation

std::string NNLayer::getActivationFunctionName() {
  switch (activation) {
    case acElu: return "activationElu";
    case acLeakyRelu1: return "activationLeakyRelu1";
    case acLeakyRelu3: return "activationLeakyRelu3";
    case acLinear: return "activationLinear";
    case acSigmoid: return "activationSigmoid";
    case acRelu: return "activationRelu";
    default:
      NNreportError("No activation functions found!\n");
      return fourCCText(activation);
  }
}

bool NNLayer::applyMacros(bool strideOffsetMode) {
  filledSource.clear();
  if (operation == oeNone || operation == oeInput) return true;
  if (kernelSource.empty()) {
    NNreportError("No kernel source for layer " + fourCCText(operation));
    return false;
  }
  // Always fill a fresh copy: another input size must compile its own numbers.
  std::string text = kernelSource;
  if (strideOffsetMode) replaceAll(text, "+(STRIDES/2)", "+((STRIDES-(FILTER_WIDTH%2))/2)");
  if (source_image_channels % 4 == 0) {
    replaceAll(text, "INPUT_CHANNELS_T", std::to_string(source_image_channels / 4));
    replaceAll(text, "INPUTS_4", "TRUE");
  } else {
    replaceAll(text, "INPUT_CHANNELS_T", std::to_string(source_image_channels));
  }
  const std::pair<const char*, std::string> macros[] = {
      {"INPUT_CHANNELS_1", std::to_string(source_image_channels)},
      {"INPUT_CHANNELS_2", std::to_string(source_image_2_channels)},
      {"INPUT_CHANNELS_3", std::to_string(source_image_3_channels)},
      {"OUTPUT_CHANNELS", std::to_string(output_channels)},
      {"SOURCE_IMAGE_1_WIDTH", std::to_string(source_image_width)},
      {"SOURCE_IMAGE_1_HEIGHT", std::to_string(source_image_height)},
      {"STRIDES", std::to_string(strides)},
      {"DILATION_RATE", std::to_string(dilation_rate)},
      {"FILTER_WIDTH", std::to_string(filter_width)},
      {"FILTER_HEIGHT", std::to_string(filter_height)},
      {"HALF_WIDTH_CEIL", std::to_string(filter_width / 2)},
      {"HALF_HEIGHT_CEIL", std::to_string(filter_height / 2)},
      {"HALF_WIDTH_FLOOR", std::to_string((filter_width - 1) / 2)},
      {"HALF_HEIGHT_FLOOR", std::to_string((filter_height - 1) / 2)},
      {"ACTIVATION", getActivationFunctionName()},
      {"MEDIANCOEF", std::to_string(median_coef)},
  };
  for (const auto& [macro, value] : macros) replaceAll(text, macro, value);
  filledSource = std::move(text);
  return true;
}

bool NNLayer::createKernel(std::string name, cl_context, cl_device_id, cl_program program) {
  if (operation == oeInput) return true;
  switch (operation) {
    case oeIIRBlur: kernelCount = 2; break;
    case oeSplit: kernelCount = 1; break;
    case oeGroupNorm: kernelCount = 6; break;
    case oeSwitchableBlur: kernelCount = 7; break;
    default: break;
  }
  bool ok = true;
  for (int i = 0; i < kernelCount && i < kMaxKernels; ++i) {
    if (kernels[i]) oclCheck(clReleaseKernel(kernels[i]), kFile, __LINE__);
    const std::string kernelName = kernelCount == 1 ? name : name + "_" + std::to_string(i);
    cl_int status = CL_SUCCESS;
    kernels[i] = clCreateKernel(program, kernelName.c_str(), &status);
    ok = oclCheck(status, kFile, __LINE__, "kernel " + kernelName);
  }
  return ok;
}

// ---------------------------------------------------------------- execution

cl_int NNLayer::bindArguments(cl_kernel kernel, const std::vector<std::pair<size_t, const void*>>& args) {
  cl_int combined = CL_SUCCESS;
  for (size_t i = 0; i < args.size(); ++i) {
    const cl_int status = clSetKernelArg(kernel, cl_uint(i), args[i].first, args[i].second);
    oclCheck(status, kFile, __LINE__);
    combined |= status;
  }
  if (combined != CL_SUCCESS) NNreportError("setKernelArg error " + std::to_string(combined));
  return combined;
}

namespace {
// Argument list builders keep the pointed-to values alive for the binding call.
using ArgList = std::vector<std::pair<size_t, const void*>>;
void addBuffer(ArgList& args, const cl_mem& buffer) { args.push_back({sizeof(cl_mem), &buffer}); }
void addInt(ArgList& args, const int& value) { args.push_back({sizeof(int), &value}); }
void addFloats(ArgList& args, const std::vector<float>& values, size_t first = 0) {
  for (size_t i = first; i < values.size(); ++i) args.push_back({sizeof(float), &values[i]});
}
}  // namespace

bool NNLayer::processImages(NNImage& in, NNImage& out, cl_command_queue queue) {
  return bindAndExecute(in, nullptr, out, queue);
}

bool NNLayer::processConcatenatedInputs(NNImage& in, NNImage& in2, NNImage& out, cl_command_queue queue) {
  assert(runsBlocked() && "only the blocked convolution reads a concatenation's inputs");
  return bindAndExecute(in, &in2, out, queue);
}

bool NNLayer::bindAndExecute(NNImage& in, NNImage* in2, NNImage& out, cl_command_queue queue) {
  assert(operation != oeIIRBlur && operation != oeSwitchableBlur &&
         "operation != oeIIRBlur && operation != oeSwitchableBlur: blur layers run through NNLayer_Blur");
  if ((in.buffer == out.buffer || (in2 && in2->buffer == out.buffer)) && !inPlace)
    NNreportError("WARNING!!! Same buffers " + fourCCText(operation));
  ArgList args;
  addBuffer(args, in.buffer);
  if (in2) addBuffer(args, in2->buffer);
  addBuffer(args, out.buffer);
  if (weightsBuffer) addBuffer(args, weightsBuffer);
  if (operation == oeSeparableConv2D) addBuffer(args, pointwiseBuffer);
  if (biasesBuffer) addBuffer(args, biasesBuffer);
  addInt(args, source_image_channels);
  addInt(args, output_channels);
  if (operation == oeIIRBlurVertical) {
    addInt(args, out.height);
  } else if (isOneOf(operation, {oeBilateral, oeGlobalAveragePooling, oeGlobalMaxPooling})) {
    addInt(args, out.width);
    addInt(args, out.height);
  } else {
    addInt(args, out.width);
  }
  if (operation == oeSplit) addInt(args, split_start_channel);
  addFloats(args, arguments);
  // The launch is attempted even after a failed binding, but the layer then counts as failed.
  const bool bound = bindArguments(kernels[0], args) == CL_SUCCESS;
  return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0) && bound;
}

bool NNLayer::processImagesInputs(std::initializer_list<NNImage*> inputs, NNImage& out, cl_command_queue queue) {
  ArgList args;
  for (NNImage* in : inputs) addBuffer(args, in->buffer);
  addBuffer(args, out.buffer);
  addInt(args, source_image_channels);
  addInt(args, output_channels);
  addInt(args, out.width);
  addFloats(args, arguments);
  const bool bound = bindArguments(kernels[0], args) == CL_SUCCESS;
  return executeKernel(out, queue, kernels[0], 0, kdWidthHeight, 0) && bound;
}

bool NNLayer::processImages2Inputs(NNImage& in, NNImage& in2, NNImage& out, cl_command_queue queue) {
  return processImagesInputs({&in, &in2}, out, queue);
}

bool NNLayer::processImages3Inputs(NNImage& in, NNImage& in2, NNImage& in3, NNImage& out, cl_command_queue queue) {
  return processImagesInputs({&in, &in2, &in3}, out, queue);
}

bool NNLayer::processImagesGroupNorm(NNImage& in, NNImage& out, cl_command_queue queue) {
  enum { SUM, PLUS, SQUARE, MULTIPLY, AVERAGE, DEVIATION };
  const int height = in.height, width = in.width;
  // Each step: kernel, arguments, launch shape (group statistics run as one work item).
  auto sums = [&](int kernel, const cl_mem& source) {
    ArgList args;
    addBuffer(args, source);
    addBuffer(args, columnSumsBuffer);
    addInt(args, height);
    return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
           executeKernel(out, queue, kernels[kernel], 0, kdWidth, 0);
  };
  auto statistics = [&](int kernel) {
    ArgList args;
    addBuffer(args, columnSumsBuffer);
    addBuffer(args, perChannelBuffer);
    addBuffer(args, weightsBuffer);
    addInt(args, groups);
    addInt(args, width);
    addInt(args, height);
    return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
           executeKernel(out, queue, kernels[kernel], 1, kdSingle, 1);
  };
  auto perPixel = [&](int kernel, const cl_mem& source, const cl_mem& values) {
    ArgList args;
    addBuffer(args, source);
    addBuffer(args, out.buffer);
    addBuffer(args, values);
    addInt(args, height);
    return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
           executeKernel(out, queue, kernels[kernel], 0, kdWidthHeight, 0);
  };
  const bool ok = sums(SUM, in.buffer) && statistics(AVERAGE) && perPixel(PLUS, in.buffer, perChannelBuffer) &&
                  sums(SQUARE, out.buffer) && statistics(DEVIATION) &&
                  perPixel(MULTIPLY, out.buffer, perChannelBuffer) && perPixel(PLUS, out.buffer, biasesBuffer);
  if (!ok) NNreportError("Execute kernel in groupNorm error");
  return ok;
}

void NNLayer::launchSizes(const NNImage& out, int localX, kernelDimensionsEnum workDim, int localY, size_t global[3],
                          size_t local[3], cl_uint& dims) const {
  assert(workDim != kdUnknown && "workDim != kdUnknown: the layer's loadKernel must set kernelDimensions");
  local[0] = size_t(localX > 0 ? localX : localWorkSizeX);
  local[1] = size_t(localY > 0 ? localY : localWorkSizeY);
  local[2] = 1;
  global[0] = global[1] = global[2] = 1;
  dims = 1;
  const size_t width = size_t(out.width), height = size_t(out.height);
  switch (workDim) {
    case kdAllElements:
      global[0] = width * height * size_t(output_channels != 0 ? output_channels : out.channels);
      break;
    case kdSingle:
      local[0] = local[1] = 1;
      break;
    case kdWidth: global[0] = width; break;
    case kdWidthHeight:
      global[0] = (width + size_t(columnsPerItem) - 1) / size_t(columnsPerItem);
      global[1] = height;
      dims = 2;
      break;
    case kdWidthHeightChannels:
      global[0] = width;
      global[1] = height;
      global[2] = size_t(output_channels);
      dims = 3;
      break;
    case kdChannels: global[0] = size_t(output_channels); break;
    case kdHeight: global[0] = height; break;
    default: break;
  }
  if (dims == 1) local[1] = 1;
  // The work group has to divide the launch exactly; step down to the nearest divisor.
  if (local[0] != 0)
    while (global[0] % local[0] != 0) --local[0];
}

bool NNLayer::executeKernel(NNImage& out, cl_command_queue queue, cl_kernel kernel, int localX,
                            kernelDimensionsEnum workDim, int localY) {
  size_t global[3], local[3];
  cl_uint dims = 1;
  launchSizes(out, localX, workDim, localY, global, local, dims);
  auto enqueue = [&] { return clEnqueueNDRangeKernel(queue, kernel, dims, nullptr, global, local, 0, nullptr, nullptr); };
  cl_int status = enqueue();
  if (status == CL_OUT_OF_RESOURCES) {
    if (globalLogging)
      addLineToTempLog(kEngineLogName,
                       "ExecuteKernel error for workdim " + std::to_string(workDim) + ". Reducing localWorkSize");
    local[0] = local[0] < 4 ? 1 : local[0] / 4;
    while (global[0] % local[0] != 0) --local[0];
    local[1] = 1;
    status = enqueue();
  }
  if (status == CL_INVALID_WORK_GROUP_SIZE) {
    local[0] = local[1] = 1;
    status = enqueue();
  }
  auto sizes = [](const size_t v[3]) {
    return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
  };
  return oclCheck(status, kFile, __LINE__, "GlobalWorkSize: " + sizes(global) + ", localWorkSize: " + sizes(local));
}

bool NNLayer::calculateOutputSize(NNLayer*[kMaxInbound]) { return false; }
