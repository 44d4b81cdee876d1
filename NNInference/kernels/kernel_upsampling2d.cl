// Nearest-neighbour 2x upsampling: out(x, y) = in(x/2, y/2).
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int sourceWidth = get_global_size(0) / 2;
  __global const float* src = in + ((y / 2) * sourceWidth + x / 2) * outChannels;
  __global float* dst = out + (y * get_global_size(0) + x) * outChannels;
  for (int c = 0; c < outChannels; ++c) dst[c] = src[c];
}
