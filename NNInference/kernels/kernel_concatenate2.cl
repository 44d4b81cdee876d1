// Channel concatenation of two inputs: per pixel the channels of input 1, then of input 2.
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth) {
  const int p = get_global_id(0) + get_global_id(1) * get_global_size(0);
  __global float* dst = out + p * (INPUT_CHANNELS_1 + INPUT_CHANNELS_2);
  __global const float* a = in + p * INPUT_CHANNELS_1;
  __global const float* b = in2 + p * INPUT_CHANNELS_2;
#if INPUT_CHANNELS_1 % 4 == 0 && INPUT_CHANNELS_2 % 4 == 0
  // Whole float4 moves: contiguous copies instead of one strided element per work item.
  for (int c = 0; c < INPUT_CHANNELS_1; c += 4) vstore4(vload4(0, a + c), 0, dst + c);
  for (int c = 0; c < INPUT_CHANNELS_2; c += 4) vstore4(vload4(0, b + c), 0, dst + INPUT_CHANNELS_1 + c);
#else
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) dst[c] = a[c];
  for (int c = 0; c < INPUT_CHANNELS_2; ++c) dst[INPUT_CHANNELS_1 + c] = b[c];
#endif
}
