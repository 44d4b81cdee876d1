// Group normalisation, column sums (one work item per column x):
// SUM: partialSums[x*C + c] = sum over rows of in; SQUARE: the same of in squared.
__kernel void KERNEL_NAME(__global const float* in, __global float* partialSums, int imageHeight) {
  const int x = get_global_id(0);
  const int width = get_global_size(0);
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
    float sum = 0.0f;
    for (int y = 0; y < imageHeight; ++y) {
      const float v = in[(y * width + x) * INPUT_CHANNELS_1 + c];
#ifdef SQUARE
      sum = mad(v, v, sum);
#else
      sum += v;
#endif
    }
    partialSums[x * INPUT_CHANNELS_1 + c] = sum;
  }
}
