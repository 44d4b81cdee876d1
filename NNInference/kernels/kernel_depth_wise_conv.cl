// Depth-wise convolution: one filter per channel, weights (ky*FW + kx)*C + c.
// The window is centred and cut at the source edges as in the full convolution, so
// strides and dilation address the source image, not the output.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* weights,
                          __global const float* biases, int inChannels, int outChannels, int imageWidth) {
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
  for (int c = 0; c < outChannels; ++c) {
    float a = 0.0f;
    for (int dy = y0; dy <= y1; ++dy) {
      const int row = (sy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH;
      for (int dx = x0; dx <= x1; ++dx) {
        const int tap = (dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL;
        a = mad(in[(row + sx + dx * DILATION_RATE) * outChannels + c], weights[tap * outChannels + c], a);
      }
    }
    dst[c] = ACTIVATION(a + biases[c]);
  }
}
