// "grpn": group normalisation with a scale and an offset per channel, in six kernels over two
// work buffers the sizing creates (column sums of C·W floats, per-channel values of C floats).
#include "NNOperation.h"

namespace {
const char* const kFile = "NNInference/ops/group_norm";

// The fields are read in file order: the group count, Cin, Cin scales, Cout, then Cout offsets. A
// channel mismatch throws before the offsets are read.
void readGroupNorm(NNLayer& layer, std::istream& stream, cl_context context) {
  layer.groups = readInt32(stream);
  layer.source_image_channels = readInt32(stream);
  layer.weights = readFloatArray(stream, layer.source_image_channels);
  layer.output_channels = readInt32(stream);
  // Normalising keeps the channels; the kernels index scales and offsets alike.
  if (layer.output_channels != layer.source_image_channels)
    throw std::length_error("group norm from " + std::to_string(layer.source_image_channels) + " to " +
                            std::to_string(layer.output_channels) + " channels");
  layer.biases = readFloatArray(stream, layer.output_channels);
  cl_int status = CL_SUCCESS;
  if (!layer.weights.empty()) layer.weightsBuffer = layer.uploadReadOnly(context, layer.weights, status, __LINE__);
  if (!layer.biases.empty()) layer.biasesBuffer = layer.uploadReadOnly(context, layer.biases, status, __LINE__);
}

// Runs at each sizing. Earlier work buffers are released first, so sizing again for a new image
// size does not leave the old ones allocated. For example, 32 channels at width 640 give 20480
// column-sum floats.
bool createWorkBuffers(NNLayer& layer, LayerSizing& sizing) {
  if (!plausibleSize(sizing.index, layer.operation, sizing.width, sizing.height, layer.output_channels)) return false;
  for (cl_mem* buffer : {&layer.columnSumsBuffer, &layer.perChannelBuffer})
    if (*buffer) oclCheck(clReleaseMemObject(*buffer), kFile, __LINE__);
  cl_int status = CL_SUCCESS;
  const size_t columns = size_t(layer.output_channels) * size_t(sizing.width);
  layer.columnSumsBuffer = clCreateBuffer(sizing.context, CL_MEM_READ_WRITE, columns * sizeof(float), nullptr, &status);
  oclCheck(status, kFile, __LINE__);
  layer.perChannelBuffer = clCreateBuffer(sizing.context, CL_MEM_READ_WRITE,
                                          size_t(layer.output_channels) * sizeof(float), nullptr, &status);
  oclCheck(status, kFile, __LINE__);
  // Host copies with the same element counts as the device buffers, zero-filled.
  layer.columnSums.assign(columns, 0.0f);
  layer.perChannel.assign(size_t(layer.output_channels), 0.0f);
  return true;
}
}  // namespace

// Seven launches, each using the result of the one before. SUM takes column sums of the input.
// AVERAGE turns them into per-channel values. PLUS applies those to the input and writes into out.
// SQUARE sums the columns of out. DEVIATION turns those sums, together with the scales, into
// per-channel values. MULTIPLY applies them to out, and a last PLUS applies the offsets. The &&
// chain stops at the first failed step.
bool NNLayer::processImagesGroupNorm(NNImage& in, NNImage& out, cl_command_queue queue) {
  // These indices must match the part numbers in the row's kernel loader: SUM is 0 and DEVIATION
  // is 5.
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
  // A single work item reads every column sum, so the group statistics are computed serially on
  // the device.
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

NN_OPERATION(group_norm) {
  NNOperation row("grpn");
  row.read = readGroupNorm;
  row.kernels = [](const KernelLoad& load) {
    load.layer.inPlace = true;
    // The same kernel source is loaded more than once under different last arguments. The part
    // indices must stay in step with the enum in processImagesGroupNorm.
    return load.part(0, "kernel_groupnorm", 8, "SUM") && load.part(1, "kernel_matrix_vector", 8, "PLUS") &&
           load.part(2, "kernel_groupnorm", 8, "SQUARE") && load.part(3, "kernel_matrix_vector", 8, "MULTIPLY") &&
           load.part(4, "kernel_groupnorm_step2", 0, "AVERAGE") &&
           load.part(5, "kernel_groupnorm_step2", 0, "DEVIATION");
  };
  // Must equal the number of parts loaded above.
  row.kernelCount = 6;
  row.fixedInputChannels = true;
  // Using createWorkBuffers as the shape callback ties the work buffers to each sizing.
  row.shape = createWorkBuffers;
  row.run = [](NNLayer& layer, NNImage& in, NNImage& out, cl_command_queue queue) {
    return layer.processImagesGroupNorm(in, out, queue);
  };
  return row;
}
