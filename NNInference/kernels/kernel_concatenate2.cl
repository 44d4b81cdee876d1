// Channel concatenation of two inputs: per pixel the channels of input 1, then of input 2.
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth) {
  const int p = get_global_id(0) + get_global_id(1) * get_global_size(0);
  __global float* dst = out + p * (INPUT_CHANNELS_1 + INPUT_CHANNELS_2);
  __global const float* a = in + p * INPUT_CHANNELS_1;
  __global const float* b = in2 + p * INPUT_CHANNELS_2;
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) dst[c] = a[c];
  for (int c = 0; c < INPUT_CHANNELS_2; ++c) dst[INPUT_CHANNELS_1 + c] = b[c];
}
