// 2x2 average pooling with stride 1: (x, y) and its right and lower neighbours, the
// neighbours clamped to the last column and row.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int x1 = min(x + 1, SOURCE_IMAGE_1_WIDTH - 1);
  const int y1 = min(y + 1, SOURCE_IMAGE_1_HEIGHT - 1);
  const int s00 = (y * SOURCE_IMAGE_1_WIDTH + x) * outChannels;
  const int s10 = (y * SOURCE_IMAGE_1_WIDTH + x1) * outChannels;
  const int s01 = (y1 * SOURCE_IMAGE_1_WIDTH + x) * outChannels;
  const int s11 = (y1 * SOURCE_IMAGE_1_WIDTH + x1) * outChannels;
  __global float* dst = out + (y * get_global_size(0) + x) * outChannels;
  for (int c = 0; c < outChannels; ++c) dst[c] = (in[s00 + c] + in[s10 + c] + in[s01 + c] + in[s11 + c]) * 0.25f;
}
