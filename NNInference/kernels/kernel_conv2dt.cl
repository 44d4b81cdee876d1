// 2-D convolution, one work item per output pixel, all output channels.
// Weights: ((o*FH + ky)*FW + kx)*C + c. Window taps outside the source are skipped.
// Output channels go in groups of eight (then four, then one) so every input value
// loaded serves several sums; this keeps the kernel compute-bound on CPU devices.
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
  // Distance between two output channels' filters, in loaded elements.
  const int filterSize = FILTER_HEIGHT * FILTER_WIDTH * INPUT_CHANNELS_T;
  int o = 0;
#if INPUTS_4
  // Channels in float4 groups: a tap is INPUT_CHANNELS_T float4 values.
  __global const float4* in4 = (__global const float4*)in;
  __global const float4* w4 = (__global const float4*)weights;
  for (; o + 7 < outChannels; o += 8) {
    float4 a0 = (float4)(0.0f); float4 a1 = (float4)(0.0f); float4 a2 = (float4)(0.0f); float4 a3 = (float4)(0.0f); float4 a4 = (float4)(0.0f); float4 a5 = (float4)(0.0f); float4 a6 = (float4)(0.0f); float4 a7 = (float4)(0.0f);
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
          a4 = mad(v, w[c + 4 * filterSize], a4);
          a5 = mad(v, w[c + 5 * filterSize], a5);
          a6 = mad(v, w[c + 6 * filterSize], a6);
          a7 = mad(v, w[c + 7 * filterSize], a7);
        }
      }
    }
    dst[o] = ACTIVATION(a0.x + a0.y + a0.z + a0.w + biases[o]);
    dst[o + 1] = ACTIVATION(a1.x + a1.y + a1.z + a1.w + biases[o + 1]);
    dst[o + 2] = ACTIVATION(a2.x + a2.y + a2.z + a2.w + biases[o + 2]);
    dst[o + 3] = ACTIVATION(a3.x + a3.y + a3.z + a3.w + biases[o + 3]);
    dst[o + 4] = ACTIVATION(a4.x + a4.y + a4.z + a4.w + biases[o + 4]);
    dst[o + 5] = ACTIVATION(a5.x + a5.y + a5.z + a5.w + biases[o + 5]);
    dst[o + 6] = ACTIVATION(a6.x + a6.y + a6.z + a6.w + biases[o + 6]);
    dst[o + 7] = ACTIVATION(a7.x + a7.y + a7.z + a7.w + biases[o + 7]);
  }
  for (; o + 3 < outChannels; o += 4) {
    float4 a0 = (float4)(0.0f); float4 a1 = (float4)(0.0f); float4 a2 = (float4)(0.0f); float4 a3 = (float4)(0.0f);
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
    float4 a0 = (float4)(0.0f);
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float4* src = in4 + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float4* w = w4 + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) {
          const float4 v = src[c];
          a0 = mad(v, w[c], a0);
        }
      }
    }
    dst[o] = ACTIVATION(a0.x + a0.y + a0.z + a0.w + biases[o]);
  }
#else
  // Any channel count: one float per channel.
  for (; o + 7 < outChannels; o += 8) {
    float a0 = 0.0f; float a1 = 0.0f; float a2 = 0.0f; float a3 = 0.0f; float a4 = 0.0f; float a5 = 0.0f; float a6 = 0.0f; float a7 = 0.0f;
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
          a4 = mad(v, w[c + 4 * filterSize], a4);
          a5 = mad(v, w[c + 5 * filterSize], a5);
          a6 = mad(v, w[c + 6 * filterSize], a6);
          a7 = mad(v, w[c + 7 * filterSize], a7);
        }
      }
    }
    dst[o] = ACTIVATION(a0 + biases[o]);
    dst[o + 1] = ACTIVATION(a1 + biases[o + 1]);
    dst[o + 2] = ACTIVATION(a2 + biases[o + 2]);
    dst[o + 3] = ACTIVATION(a3 + biases[o + 3]);
    dst[o + 4] = ACTIVATION(a4 + biases[o + 4]);
    dst[o + 5] = ACTIVATION(a5 + biases[o + 5]);
    dst[o + 6] = ACTIVATION(a6 + biases[o + 6]);
    dst[o + 7] = ACTIVATION(a7 + biases[o + 7]);
  }
  for (; o + 3 < outChannels; o += 4) {
    float a0 = 0.0f; float a1 = 0.0f; float a2 = 0.0f; float a3 = 0.0f;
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
    float a0 = 0.0f;
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        __global const float* src = in + (row + sx + dx * DILATION_RATE) * INPUT_CHANNELS_T;
        __global const float* w = weights + ((o * FILTER_HEIGHT + dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_T;
        for (int c = 0; c < INPUT_CHANNELS_T; ++c) {
          const float v = src[c];
          a0 = mad(v, w[c], a0);
        }
      }
    }
    dst[o] = ACTIVATION(a0 + biases[o]);
  }
#endif
}
