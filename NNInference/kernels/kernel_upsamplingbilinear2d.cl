// Bilinear 2x upsampling (pixel centres, edges clamped): the nearer source pixel
// weighs 3/4 and the other 1/4 along each axis.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int sourceWidth = get_global_size(0) / 2;
  const int sourceHeight = get_global_size(1) / 2;
  const int x1 = min(x / 2, sourceWidth - 1);
  const int x2 = clamp((x - 1) / 2 + x % 2, 0, sourceWidth - 1);
  const int y1 = min(y / 2, sourceHeight - 1);
  const int y2 = clamp((y - 1) / 2 + y % 2, 0, sourceHeight - 1);
  __global const float* p11 = in + (y1 * sourceWidth + x1) * OUTPUT_CHANNELS;
  __global const float* p12 = in + (y2 * sourceWidth + x1) * OUTPUT_CHANNELS;
  __global const float* p21 = in + (y1 * sourceWidth + x2) * OUTPUT_CHANNELS;
  __global const float* p22 = in + (y2 * sourceWidth + x2) * OUTPUT_CHANNELS;
  __global float* dst = out + (y * get_global_size(0) + x) * OUTPUT_CHANNELS;
#if OUTPUT_CHANNELS % 4 == 0
  // Four channels per step, in the same order of operations.
  for (int c = 0; c < OUTPUT_CHANNELS; c += 4)
    vstore4((9.0f * vload4(0, p11 + c) + 3.0f * vload4(0, p12 + c) + 3.0f * vload4(0, p21 + c) + vload4(0, p22 + c)) *
                0.0625f,
            0, dst + c);
#else
  for (int c = 0; c < OUTPUT_CHANNELS; ++c)
    dst[c] = (9.0f * p11[c] + 3.0f * p12[c] + 3.0f * p21[c] + p22[c]) * 0.0625f;
#endif
}
