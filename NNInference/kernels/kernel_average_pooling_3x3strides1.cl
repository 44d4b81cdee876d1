// 3x3 average pooling with stride 1; neighbours clamped at all four edges, so edge
// pixels count again. Mean = sum * 0.11111111.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global float* dst = out + (y * get_global_size(0) + x) * outChannels;
  for (int c = 0; c < outChannels; ++c) {
    float sum = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
      const int sy = clamp(y + dy, 0, SOURCE_IMAGE_1_HEIGHT - 1);
      for (int dx = -1; dx <= 1; ++dx) {
        const int sx = clamp(x + dx, 0, SOURCE_IMAGE_1_WIDTH - 1);
        sum += in[(sy * SOURCE_IMAGE_1_WIDTH + sx) * outChannels + c];
      }
    }
    dst[c] = sum * 0.11111111f;
  }
}
