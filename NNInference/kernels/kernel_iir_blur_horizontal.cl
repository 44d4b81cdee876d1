// Recursive blur along rows, one work item per row. Forward then backward, each step
// v = in*k + s*(1-k), clamped to within threshold of in; the backward pass runs over
// the forward result. The running value starts at the row's first pixel.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, float k, float threshold) {
  const int y = get_global_id(0);
  __global const float* src = in + y * imageWidth * inChannels;
  __global float* dst = out + y * imageWidth * outChannels;
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
    float s = src[c];
    for (int x = 0; x < imageWidth; ++x) {
      const float v = src[x * inChannels + c];
      s = clamp(v * k + s * (1.0f - k), v - threshold, v + threshold);
      dst[x * outChannels + c] = s;
    }
    for (int x = imageWidth - 1; x >= 0; --x) {
      const float v = dst[x * outChannels + c];
      s = clamp(v * k + s * (1.0f - k), v - threshold, v + threshold);
      dst[x * outChannels + c] = s;
    }
  }
}
