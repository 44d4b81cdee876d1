/*
 * Runs the blur layers on OpenCL. processImages first checks that the arguments a0 and a1 exist,
 * then picks a method from the operation and blurMode. Each method binds its buffers, channel
 * counts, sizes and derived floats in kernel parameter order with bindArguments, then launches one
 * entry of the kernels array through executeKernel. The IIR blur runs a horizontal pass from the
 * input into the output, then a vertical pass on the output alone. The luma median wraps the
 * median kernel in colour conversions that rewrite both buffers in place, so its steps must run in
 * the order written.
 */
#include "NNLayer_Blur.h"

#include <algorithm>
#include <cmath>

namespace {
// Indices into the layer's kernels array; each method passes one of these to choose which kernel
// it binds and launches.
enum { kHorizontal, kVertical, kBilateral, kMedian, kRgb2Yuv, kMedianLuma, kYuv2Rgb };

using ArgList = std::vector<std::pair<size_t, const void*>>;
}  // namespace

// Larger radii give smaller coefficients. For radius 10 the divisor is 0.7·10 + 1 = 8, so k =
// tan(π/16) ≈ 0.199. For radius 0 it is tan(π/2), which the clamp turns into 0.9999.
float NNLayer_Blur::iirCoefficient(float radius) {
  return std::min(float(std::tan((M_PI / 2) / (radius * 0.7 + 1))), 0.9999f);
}

bool NNLayer_Blur::processImages(NNImage& in, NNImage& out, cl_command_queue queue) {
  // Every mode reads a0 and a1, so a layer with fewer arguments is rejected before any kernel is
  // bound.
  if (arguments.size() < 2) {
    NNreportError("Blur layer needs two arguments, has " + std::to_string(arguments.size()));
    return false;
  }
  // "IIRB" has only the two IIR kernels, whatever mode the host set.
  const int mode = operation == oeIIRBlur ? 0 : blurMode;
  // Mode 2 and mode 3 share median(): mode 3 wraps it with colour conversions and switches to the
  // luma kernel.
  switch (mode) {
    case 0: return iirBlur(in, out, queue);
    case 1: return bilateral(in, out, queue);
    case 2: return median(in, out, queue, kMedian);
    case 3: return medianLuma(in, out, queue);
    default: NNreportError("Unknown blur mode " + std::to_string(mode)); return false;
  }
}

bool NNLayer_Blur::iirBlur(NNImage& in, NNImage& out, cl_command_queue queue) {
  const float k = iirCoefficient(arguments[0]);
  // Binds source, output, both channel counts, the line length and k, then appends any further
  // arguments. The lambda's length parameter is only referenced while bindArguments runs inside
  // the same call.
  auto pass = [&](int kernel, const cl_mem& source, int length, kernelDimensionsEnum shape) {
    ArgList args = {
        {sizeof(cl_mem), &source},       {sizeof(cl_mem), &out.buffer}, {sizeof(int), &source_image_channels},
        {sizeof(int), &output_channels}, {sizeof(int), &length},        {sizeof(float), &k}};
    // a0 reaches the kernel only through k; a1 and any later arguments follow as trailing floats.
    for (size_t i = 1; i < arguments.size(); ++i) args.push_back({sizeof(float), &arguments[i]});
    return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
           executeKernel(out, queue, kernels[kernel], 0, shape, 0);
  };
  // The horizontal pass reads in.buffer along lines of in.width and writes out.buffer, so the
  // input is left untouched.
  if (!pass(kHorizontal, in.buffer, in.width, kdHeight)) {
    NNreportError("Execute kernel in IIRBlurHorizontal error");
    return false;
  }
  // The vertical pass works in place on the output.
  if (!pass(kVertical, out.buffer, out.height, kdWidth)) {
    NNreportError("Execute kernel in IIRBlurVertical error");
    return false;
  }
  return true;
}

bool NNLayer_Blur::bilateral(NNImage& in, NNImage& out, cl_command_queue queue) {
  // For example, a0 = 4 gives sigma 2, and a1 = 0.1 gives 0.01 / 0.01 = 1.0 as the inverse edge
  // threshold.
  const float sigma = arguments[0] * 0.5f;
  const float invEdgeThreshold = 0.01f / (arguments[1] * arguments[1]);
  const ArgList args = {
      {sizeof(cl_mem), &in.buffer},    {sizeof(cl_mem), &out.buffer},     {sizeof(int), &source_image_channels},
      {sizeof(int), &output_channels}, {sizeof(int), &out.width},         {sizeof(int), &out.height},
      {sizeof(float), &sigma},         {sizeof(float), &invEdgeThreshold}};
  return bindArguments(kernels[kBilateral], args) == CL_SUCCESS &&
         executeKernel(out, queue, kernels[kBilateral], 0, kdWidthHeight, 0);
}

// The kernel index selects the all-channel median or the luma-only median; both kernels take the
// same seven arguments.
bool NNLayer_Blur::median(NNImage& in, NNImage& out, cl_command_queue queue, int kernel) {
  const float radius = arguments[0];
  // a1 scales median_coef. For example, a1 = 0.5 gives a threshold of half of median_coef.
  const float threshold = float(median_coef) * arguments[1];
  const ArgList args = {
      {sizeof(cl_mem), &in.buffer},    {sizeof(cl_mem), &out.buffer}, {sizeof(int), &source_image_channels},
      {sizeof(int), &output_channels}, {sizeof(int), &out.width},     {sizeof(float), &radius},
      {sizeof(float), &threshold}};
  return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
         executeKernel(out, queue, kernels[kernel], 0, kdHeight, 0);
}

// The same buffer is bound as both source and destination. launchShape supplies only the launch
// size, which is why medianLuma passes out even when converting in.
bool NNLayer_Blur::convertInPlace(NNImage& image, NNImage& launchShape, cl_command_queue queue, int kernel) {
  const ArgList args = {{sizeof(cl_mem), &image.buffer}, {sizeof(cl_mem), &image.buffer}};
  return bindArguments(kernels[kernel], args) == CL_SUCCESS &&
         executeKernel(launchShape, queue, kernels[kernel], 0, kdWidthHeight, 0);
}

bool NNLayer_Blur::medianLuma(NNImage& in, NNImage& out, cl_command_queue queue) {
  // The input buffer is converted in place and converted back afterwards, which restores
  // it up to the rounding of the two colour matrices.
  if (!convertInPlace(in, out, queue, kRgb2Yuv) || !median(in, out, queue, kMedianLuma)) {
    NNreportError("Execute kernel in IIRBlurHorizontal error");
    return false;
  }
  // The median result is still YUV in out and must be turned back to RGB before the layer's output
  // is used.
  if (!convertInPlace(out, out, queue, kYuv2Rgb)) {
    NNreportError("Execute kernel in YUV2RGB error");
    return false;
  }
  // The input is converted back only after the median has read it, again launched with out's shape
  // like the forward conversion.
  if (!convertInPlace(in, out, queue, kYuv2Rgb)) {
    NNreportError("Execute kernel in YUV2RGB2 error");
    return false;
  }
  return true;
}
