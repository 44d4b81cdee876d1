// 2x2 average pooling with stride 2: the window at (2x, 2y) of the source, mean = sum * 0.25.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int s00 = ((2 * y) * SOURCE_IMAGE_1_WIDTH + 2 * x) * outChannels;
  const int s10 = s00 + outChannels;
  const int s01 = s00 + SOURCE_IMAGE_1_WIDTH * outChannels;
  const int s11 = s01 + outChannels;
  __global float* dst = out + (y * get_global_size(0) + x) * outChannels;
  for (int c = 0; c < outChannels; ++c) dst[c] = (in[s00 + c] + in[s10 + c] + in[s01 + c] + in[s11 + c]) * 0.25f;
}
