// Tiling: out(x, y, c) = in(x mod source width, y mod source height, c mod inChannels).
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global const float* src = in + ((y % SOURCE_IMAGE_1_HEIGHT) * SOURCE_IMAGE_1_WIDTH + x % SOURCE_IMAGE_1_WIDTH) * inChannels;
  __global float* dst = out + (y * get_global_size(0) + x) * outChannels;
  for (int c = 0; c < outChannels; ++c) dst[c] = src[c % inChannels];
}
