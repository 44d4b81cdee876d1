// Element-wise product; the second input may have fewer channels and is repeated
// across the first input's channels (a 1-channel second input scales every channel).
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth) {
  const int pixel = get_global_id(0) + get_global_id(1) * get_global_size(0);
  const int p = pixel * OUTPUT_CHANNELS;
  const int p2 = pixel * INPUT_CHANNELS_2;
  for (int c = 0; c < OUTPUT_CHANNELS; ++c) out[p + c] = in[p + c] * in2[p2 + c % INPUT_CHANNELS_2];
}
