// Global average pooling, one work item per channel: the mean over all source pixels.
// The launch size is the channel stride of the input.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, int imageHeight) {
  const int c = get_global_id(0);
  const int stride = get_global_size(0);
  float sum = 0.0f;
  for (int p = 0; p < SOURCE_IMAGE_1_WIDTH * SOURCE_IMAGE_1_HEIGHT; ++p) sum += in[p * stride + c];
  out[c] = sum / SOURCE_IMAGE_1_HEIGHT / SOURCE_IMAGE_1_WIDTH;
}
