// Global max pooling, one work item per channel: the maximum over all source pixels.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, int imageHeight) {
  const int c = get_global_id(0);
  const int stride = get_global_size(0);
  float best = in[c];
  for (int p = 1; p < SOURCE_IMAGE_1_WIDTH * SOURCE_IMAGE_1_HEIGHT; ++p) best = fmax(best, in[p * stride + c]);
  out[c] = best;
}
