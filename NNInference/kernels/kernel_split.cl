// Channel range extraction: out pixel p gets outChannels values from in at p*inChannels + startChannel.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, int startChannel) {
  const int p = get_global_id(0) + get_global_id(1) * get_global_size(0);
  __global const float* src = in + p * inChannels + startChannel;
  for (int c = 0; c < outChannels; ++c) out[p * outChannels + c] = src[c];
}
