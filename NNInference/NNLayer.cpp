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
#include "NNOperation.h"

namespace {
const char* const kFile = "NNInference/NNLayer";

// Measures from the current read position to the end by seeking to the end and back. A failed
// tellg, such as on a stream already in a fail state, gives 0, so readFloatArray then refuses any
// positive count.
int64_t remainingBytes(std::istream& stream) {
  const std::streampos here = stream.tellg();
  if (here < 0) return 0;
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.seekg(here);
  return int64_t(end - here);
}
}  // namespace

// ---------------------------------------------------------------- stream reading helpers

thread_local int modelFileVersion = 0;

// Assembles the value little-endian whatever the host's byte order: bytes 01 00 00 00 give 1, and
// FF FF FF FF gives -1. A short read throws ModelTruncatedError instead of returning garbage.
int32_t readInt32(std::istream& stream) {
  unsigned char bytes[4] = {};
  if (!stream.read(reinterpret_cast<char*>(bytes), 4)) throw ModelTruncatedError();
  return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// The four bytes are copied bit for bit into the float with memcpy, so no pointer cast
// reinterprets the integer.
float readFloat32(std::istream& stream) {
  const uint32_t bits = uint32_t(readInt32(stream));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Each factor is checked before multiplying: count > 2^40 / factor means the product would pass
// 2^40. For example, {1024, 1024, 1024, 1024} reaches exactly 2^40 and passes, while a fifth
// factor 2 throws. A zero factor skips the check and makes the result 0.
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

// The count is compared with the bytes left before anything is allocated. With 10 bytes left, at
// most 2 floats pass, so a count of 3 throws ModelTruncatedError.
std::vector<float> readFloatArray(std::istream& stream, int64_t count) {
  if (count < 0) throw std::length_error("negative array size " + std::to_string(count));
  if (count > remainingBytes(stream) / 4) throw ModelTruncatedError();
  std::vector<float> values(size_t(count), 0.0f);
  for (float& value : values) value = readFloat32(stream);
  return values;
}

// A count of 0 reads nothing and returns an empty vector. Any other count must equal
// outputChannels, or std::length_error names both numbers.
std::vector<float> readBiases(std::istream& stream, int64_t outputChannels) {
  // The kernels read one bias per output channel when there are any, so a shorter list
  // would have them read past its end.
  const int32_t count = readInt32(stream);
  if (count != 0 && count != outputChannels)
    throw std::length_error(std::to_string(count) + " biases for " + std::to_string(outputChannels) + " outputs");
  return readFloatArray(stream, count);
}

// Searches the embedded table linearly and returns the first entry whose name matches exactly.
const char* kernelText(const std::string& name) {
  for (int i = 0; i < nnKernelSourceCount; ++i)
    if (name == nnKernelSources[i].name) return nnKernelSources[i].text;
  return nullptr;
}

// Byte i is taken from bits 8i upward, so the lowest byte comes first, the reverse of fourCC. If
// even one byte is outside printable ASCII 0x20 to 0x7E, the whole code is shown as eight hex
// digits instead.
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

NNLayer::NNLayer(int32_t operation) : operation(operation), operationRow(findOperation(operation)) {
  // -1 marks an unused slot; hasInput tests for values of 0 or more.
  inboundLayers.fill(-1);
  runInbound.fill(-1);
  // An unknown code has no row, so arguments stays empty and the layer keeps no payload reader or
  // kernels.
  if (operationRow) arguments = operationRow->startArguments;
}

NNLayer::~NNLayer() { releaseDeviceObjects(); }

// Every handle is set back to null after its release, so calling this again releases nothing
// twice.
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
  // CL_MEM_COPY_HOST_PTR copies the data when the buffer is created, so the vector need not
  // outlive the buffer. The caller's line number goes to oclCheck so a failure points at the
  // upload site; status is also left for the caller.
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(float),
                                 const_cast<float*>(data.data()), &status);
  oclCheck(status, kFile, line);
  return buffer;
}

// The name and device are ignored here. The stream helpers the operation's reader may use throw on
// truncated or inconsistent data rather than returning false.
bool NNLayer::loadLayerFromStream(std::istream& stream, std::string, cl_context context, cl_device_id,
                                  kernelDimensionsEnum dimensions) {
  inPlace = false;
  kernelDimensions = dimensions;
  if (operationRow && operationRow->read) operationRow->read(*this, stream, context);
  return true;  // other codes carry no payload
}

// ---------------------------------------------------------------- kernel gathering

bool NNLayer::loadKernelFromString(std::string source, std::string name, cl_context, cl_device_id, int localX,
                                   int localY) {
  // A local size of zero or less keeps the layer's current value. Sources accumulate, and
  // KERNEL_NAME is replaced across the whole text each time, so each appended piece carries the
  // name given when it was added.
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
  // The #undef after the text keeps the define from reaching kernel sources appended later to the
  // same layer.
  if (define) source = std::string("#define ") + define + " 1\n" + source + "\n#undef " + define + "\n";
  return loadKernelFromString(source, name, context, device, localX, 0);
}

bool NNLayer::loadKernel(cl_context context, cl_device_id device, std::string name) {
  // A row without a kernel gatherer succeeds without touching kernelDimensions. Otherwise
  // kdWidthHeight is set as the default, which the row's gatherer may change.
  if (operationRow && !operationRow->kernels) return true;  // "none", "inpu"
  kernelDimensions = kdWidthHeight;
  if (!operationRow) {
    NNreportError("kernel not found " + fourCCText(operation) + "\n");
    return false;
  }
  return operationRow->kernels(KernelLoad{*this, context, device, name});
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
    default: NNreportError("No activation functions found!\n"); return fourCCText(activation);
  }
}

bool NNLayer::applyMacros(bool strideOffsetMode) {
  filledSource.clear();
  // These layers compile nothing, and filledSource stays empty.
  if (operation == oeNone || operation == oeInput) return true;
  if (kernelSource.empty()) {
    NNreportError("No kernel source for layer " + fourCCText(operation));
    return false;
  }
  // Always fill a fresh copy: another input size must compile its own numbers.
  std::string text = kernelSource;
  // Once the macros below are filled, STRIDES 2 with FILTER_WIDTH 3 gives an offset of +((2-1)/2)
  // = +0 in place of +(2/2) = +1. Even filter widths keep the original offset.
  if (strideOffsetMode) replaceAll(text, "+(STRIDES/2)", "+((STRIDES-(FILTER_WIDTH%2))/2)");
  // When the channels are a multiple of four, INPUT_CHANNELS_T counts groups of four: 12 channels
  // give 3, with INPUTS_4 set to TRUE. Otherwise it is the plain count, and INPUTS_4 stays as
  // written in the source.
  if (source_image_channels % 4 == 0) {
    replaceAll(text, "INPUT_CHANNELS_T", std::to_string(source_image_channels / 4));
    replaceAll(text, "INPUTS_4", "TRUE");
  } else {
    replaceAll(text, "INPUT_CHANNELS_T", std::to_string(source_image_channels));
  }
  // The half sizes use integer division: a filter width of 3 gives 1 for both CEIL and FLOOR,
  // while 4 gives 2 and 1.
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
  // The row sets how many kernels exist. A single kernel uses the name as given; several are named
  // name_0, name_1 and so on, up to kMaxKernels.
  if (operationRow) kernelCount = operationRow->kernelCount;
  bool ok = true;
  for (int i = 0; i < kernelCount && i < kMaxKernels; ++i) {
    // Releasing the kernel made by an earlier compilation lets a layer be recompiled for a new
    // size without leaking it.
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
  // The combined status is meaningful only as zero or not zero, since OR-ing negative error codes
  // yields no single code.
  cl_int combined = CL_SUCCESS;
  for (size_t i = 0; i < args.size(); ++i) {
    const cl_int status = clSetKernelArg(kernel, cl_uint(i), args[i].first, args[i].second);
    oclCheck(status, kFile, __LINE__);
    combined |= status;
  }
  if (combined != CL_SUCCESS) NNreportError("setKernelArg error " + std::to_string(combined));
  return combined;
}

bool NNLayer::processImages(NNImage& in, NNImage& out, cl_command_queue queue) {
  // Rows with their own run binding take over; all others use the generic argument order below.
  if (operationRow && operationRow->run) return operationRow->run(*this, in, out, queue);
  return bindAndExecute(in, nullptr, out, queue);
}

bool NNLayer::processConcatenatedInputs(NNImage& in, NNImage& in2, NNImage& out, cl_command_queue queue) {
  assert(runsBlocked() && "only the blocked convolution reads a concatenation's inputs");
  return bindAndExecute(in, &in2, out, queue);
}

bool NNLayer::bindAndExecute(NNImage& in, NNImage* in2, NNImage& out, cl_command_queue queue) {
  assert(operation != oeIIRBlur && operation != oeSwitchableBlur &&
         "operation != oeIIRBlur && operation != oeSwitchableBlur: blur layers run through NNLayer_Blur");
  // Reading and writing one buffer is allowed only for layers marked inPlace; for others it is
  // reported but still launched.
  if ((in.buffer == out.buffer || (in2 && in2->buffer == out.buffer)) && !inPlace)
    NNreportError("WARNING!!! Same buffers " + fourCCText(operation));
  // The kernel's parameter list must match this order: the inputs, then the output, then whichever
  // of the weights, pointwise and bias buffers exist, then the input and output channels. Next
  // come the width and/or height, then an optional integer member chosen by the row, then the
  // float arguments.
  ArgList args;
  addBuffer(args, in.buffer);
  if (in2) addBuffer(args, in2->buffer);
  addBuffer(args, out.buffer);
  if (weightsBuffer) addBuffer(args, weightsBuffer);
  if (pointwiseBuffer) addBuffer(args, pointwiseBuffer);
  if (biasesBuffer) addBuffer(args, biasesBuffer);
  addInt(args, source_image_channels);
  addInt(args, output_channels);
  const sizeArgumentsEnum sizes = operationRow ? operationRow->sizeArguments : saWidth;
  // With saWidth only the width is bound, with saHeight only the height, and any other value binds
  // both. A layer without a row binds the width only.
  if (sizes != saHeight) addInt(args, out.width);
  if (sizes != saWidth) addInt(args, out.height);
  if (operationRow && operationRow->intArgument) addInt(args, this->*operationRow->intArgument);
  addFloats(args, arguments);
  // The launch is attempted even after a failed binding, but the layer then counts as failed.
  const bool bound = bindArguments(kernels[0], args) == CL_SUCCESS;
  return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0) && bound;
}

bool NNLayer::processImagesInputs(std::initializer_list<NNImage*> inputs, NNImage& out, cl_command_queue queue) {
  ArgList args;
  // Unlike the generic path, no weight buffers are bound, only the width follows the channel
  // counts, and the launch is always one item per pixel.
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

void NNLayer::launchSizes(const NNImage& out, int localX, kernelDimensionsEnum workDim, int localY, size_t global[3],
                          size_t local[3], cl_uint& dims) const {
  assert(workDim != kdUnknown && "workDim != kdUnknown: the layer's loadKernel must set kernelDimensions");
  // A positive localX or localY passed by the caller overrides the layer's own work-group size.
  local[0] = size_t(localX > 0 ? localX : localWorkSizeX);
  local[1] = size_t(localY > 0 ? localY : localWorkSizeY);
  local[2] = 1;
  global[0] = global[1] = global[2] = 1;
  dims = 1;
  const size_t width = size_t(out.width), height = size_t(out.height);
  switch (workDim) {
    case kdAllElements:
      // When output_channels is 0, the output image's channel count is used instead. A 64×32
      // output with 3 channels launches 6144 items.
      global[0] = width * height * size_t(output_channels != 0 ? output_channels : out.channels);
      break;
    case kdSingle: local[0] = local[1] = 1; break;
    case kdWidth: global[0] = width; break;
    case kdWidthHeight:
      // Ceiling division: a width of 100 with 8 columns per item gives 13 items.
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
  auto enqueue = [&] {
    return clEnqueueNDRangeKernel(queue, kernel, dims, nullptr, global, local, 0, nullptr, nullptr);
  };
  // On CL_OUT_OF_RESOURCES, local[0] is quartered (minimum 1) and realigned, and local[1] becomes
  // 1. For example, 16 becomes 4 for a global size of 100. The work-group-size check then also
  // covers the status of this retry, falling back to 1×1.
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
  // The message shows the sizes of the last attempt, not the first.
  return oclCheck(status, kFile, __LINE__, "GlobalWorkSize: " + sizes(global) + ", localWorkSize: " + sizes(local));
}

// The base class has no sizing rule; false leaves the output size to the model.
bool NNLayer::calculateOutputSize(NNLayer* [kMaxInbound]) { return false; }
