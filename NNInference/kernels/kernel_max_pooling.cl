// 2x2 max pooling with stride 2: the window at (2x, 2y) of the source. The source row
// length is the source width, so odd widths (whose last column is dropped) stay aligned.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int s00 = ((2 * y) * SOURCE_IMAGE_1_WIDTH + 2 * x) * OUTPUT_CHANNELS;
  const int s10 = s00 + OUTPUT_CHANNELS;
  const int s01 = s00 + SOURCE_IMAGE_1_WIDTH * OUTPUT_CHANNELS;
  const int s11 = s01 + OUTPUT_CHANNELS;
  __global float* dst = out + (y * get_global_size(0) + x) * OUTPUT_CHANNELS;
  for (int c = 0; c < OUTPUT_CHANNELS; ++c)
    dst[c] = fmax(fmax(in[s00 + c], in[s10 + c]), fmax(in[s01 + c], in[s11 + c]));
}
