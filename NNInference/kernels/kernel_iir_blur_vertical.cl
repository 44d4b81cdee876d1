// Recursive blur along columns, one work item per column (the launch width is the
// image width). Forward then backward as the horizontal pass; the backward pass runs
// over the forward result, so the answer does not depend on whether input and output
// share a buffer.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageHeight, float k, float threshold) {
  const int x = get_global_id(0);
  const int width = get_global_size(0);
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
    float s = in[x * inChannels + c];
    for (int y = 0; y < imageHeight; ++y) {
      const float v = in[(y * width + x) * inChannels + c];
      s = clamp(v * k + s * (1.0f - k), v - threshold, v + threshold);
      out[(y * width + x) * outChannels + c] = s;
    }
    for (int y = imageHeight - 1; y >= 0; --y) {
      const float v = out[(y * width + x) * outChannels + c];
      s = clamp(v * k + s * (1.0f - k), v - threshold, v + threshold);
      out[(y * width + x) * outChannels + c] = s;
    }
  }
}
