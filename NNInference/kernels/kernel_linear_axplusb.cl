// a * x + b per element; a and b are the layer's float arguments 0 and 1.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, float a, float b) {
  const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * INPUT_CHANNELS_1;
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) out[p + c] = mad(a, in[p + c], b);
}
