// Separable convolution: a depth-wise pass per input channel into private memory
// (weights (ky*FW + kx)*C + c), then a point-wise dot product per output channel
// (point-wise weights o*C + c), bias and activation. The window is that of the full
// convolution: centred, dilated, cut at the source edges.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* weights,
                          __global const float* pointwise, __global const float* biases, int inChannels,
                          int outChannels, int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int sx = x * STRIDES +(STRIDES/2);
  const int sy = y * STRIDES +(STRIDES/2);
  int x0 = -HALF_WIDTH_CEIL, x1 = HALF_WIDTH_FLOOR;
  int y0 = -HALF_HEIGHT_CEIL, y1 = HALF_HEIGHT_FLOOR;
  if (sx + x0 * DILATION_RATE < 0) x0 = -sx / DILATION_RATE;
  if (sx + x1 * DILATION_RATE > SOURCE_IMAGE_1_WIDTH - 1) x1 = (SOURCE_IMAGE_1_WIDTH - sx - 1) / DILATION_RATE;
  if (sy + y0 * DILATION_RATE < 0) y0 = -sy / DILATION_RATE;
  if (sy + y1 * DILATION_RATE > SOURCE_IMAGE_1_HEIGHT - 1) y1 = (SOURCE_IMAGE_1_HEIGHT - sy - 1) / DILATION_RATE;

  __global float* dst = out + (y * imageWidth + x) * outChannels;
#if INPUTS_4
  __global const float4* in4 = (__global const float4*)in;
  __global const float4* w4 = (__global const float4*)weights;
  __global const float4* pw4 = (__global const float4*)pointwise;
  float4 depth[INPUT_CHANNELS_T];
  for (int c = 0; c < INPUT_CHANNELS_T; ++c) depth[c] = (float4)(0.0f);
  for (int dy = y0; dy <= y1; ++dy) {
    const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
    for (int dx = x0; dx <= x1; ++dx) {
      __global const float4* src = in4 + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
      __global const float4* w = w4 + ((dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
      for (int c = 0; c < INPUT_CHANNELS_T; ++c) depth[c] = mad(src[c], w[c], depth[c]);
    }
  }
  for (int o = 0; o < outChannels; ++o) {
    __global const float4* pw = pw4 + o * INPUT_CHANNELS_T;
    float4 a = (float4)(0.0f);
    for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(depth[c], pw[c], a);
    dst[o] = ACTIVATION(a.x + a.y + a.z + a.w + biases[o]);
  }
#else
  float depth[INPUT_CHANNELS_T];
  for (int c = 0; c < INPUT_CHANNELS_T; ++c) depth[c] = 0.0f;
  for (int dy = y0; dy <= y1; ++dy) {
    const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
    for (int dx = x0; dx <= x1; ++dx) {
      __global const float* src = in + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
      __global const float* w = weights + ((dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
      for (int c = 0; c < INPUT_CHANNELS_T; ++c) depth[c] = mad(src[c], w[c], depth[c]);
    }
  }
  for (int o = 0; o < outChannels; ++o) {
    __global const float* pw = pointwise + o * INPUT_CHANNELS_T;
    float a = 0.0f;
    for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(depth[c], pw[c], a);
    dst[o] = ACTIVATION(a + biases[o]);
  }
#endif
}
