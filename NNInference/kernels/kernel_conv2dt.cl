// 2-D convolution, one work item per output pixel, all output channels.
// Weights: ((o*FH + ky)*FW + kx)*C + c. Window pixels outside the source are skipped.
// Output channels go in groups of four so every input value loaded serves four sums.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* weights,
                          __global const float* biases, int inChannels, int outChannels, int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int sx = x * STRIDES +(STRIDES/2);
  const int sy = y * STRIDES +(STRIDES/2);

  // Cut the window so every tap lies inside the source image.
  int x0 = -HALF_WIDTH_CEIL, x1 = HALF_WIDTH_FLOOR;
  int y0 = -HALF_HEIGHT_CEIL, y1 = HALF_HEIGHT_FLOOR;
  if (sx + x0 * DILATION_RATE < 0) x0 = -sx / DILATION_RATE;
  if (sx + x1 * DILATION_RATE > SOURCE_IMAGE_1_WIDTH - 1) x1 = (SOURCE_IMAGE_1_WIDTH - sx - 1) / DILATION_RATE;
  if (sy + y0 * DILATION_RATE < 0) y0 = -sy / DILATION_RATE;
  if (sy + y1 * DILATION_RATE > SOURCE_IMAGE_1_HEIGHT - 1) y1 = (SOURCE_IMAGE_1_HEIGHT - sy - 1) / DILATION_RATE;

  __global float* dst = out + (y * imageWidth + x) * outChannels;
#if INPUTS_4
  // Channels in float4 groups: a tap is INPUT_CHANNELS_T float4 values.
  __global const float4* in4 = (__global const float4*)in;
  __global const float4* w4 = (__global const float4*)weights;
  const int filterSize = FILTER_HEIGHT * FILTER_WIDTH * INPUT_CHANNELS_T;
  int o = 0;
  for (; o + 3 < outChannels; o += 4) {
    float4 a0 = (float4)(0.0f), a1 = (float4)(0.0f), a2 = (float4)(0.0f), a3 = (float4)(0.0f);
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float4* src = in4 + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float4* w = w4 + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) {
          const float4 v = src[c];
          a0 = mad(v, w[c], a0);
          a1 = mad(v, w[c + filterSize], a1);
          a2 = mad(v, w[c + 2 * filterSize], a2);
          a3 = mad(v, w[c + 3 * filterSize], a3);
        }
      }
    }
    dst[o] = ACTIVATION(a0.x + a0.y + a0.z + a0.w + biases[o]);
    dst[o + 1] = ACTIVATION(a1.x + a1.y + a1.z + a1.w + biases[o + 1]);
    dst[o + 2] = ACTIVATION(a2.x + a2.y + a2.z + a2.w + biases[o + 2]);
    dst[o + 3] = ACTIVATION(a3.x + a3.y + a3.z + a3.w + biases[o + 3]);
  }
  for (; o < outChannels; ++o) {
    float4 a = (float4)(0.0f);
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float4* src = in4 + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float4* w = w4 + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(src[c], w[c], a);
      }
    }
    dst[o] = ACTIVATION(a.x + a.y + a.z + a.w + biases[o]);
  }
#else
  // Any channel count: one float per channel.
  const int filterSize = FILTER_HEIGHT * FILTER_WIDTH * INPUT_CHANNELS_T;
  int o = 0;
  for (; o + 3 < outChannels; o += 4) {
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float* src = in + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float* w = weights + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) {
          const float v = src[c];
          a0 = mad(v, w[c], a0);
          a1 = mad(v, w[c + filterSize], a1);
          a2 = mad(v, w[c + 2 * filterSize], a2);
          a3 = mad(v, w[c + 3 * filterSize], a3);
        }
      }
    }
    dst[o] = ACTIVATION(a0 + biases[o]);
    dst[o + 1] = ACTIVATION(a1 + biases[o + 1]);
    dst[o + 2] = ACTIVATION(a2 + biases[o + 2]);
    dst[o + 3] = ACTIVATION(a3 + biases[o + 3]);
  }
  for (; o < outChannels; ++o) {
    float a = 0.0f;
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float* src = in + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float* w = weights + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(src[c], w[c], a);
      }
    }
    dst[o] = ACTIVATION(a + biases[o]);
  }
#endif
}
