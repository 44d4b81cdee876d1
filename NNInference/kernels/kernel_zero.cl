// Zero-filled image; the input is not read.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int p = get_global_id(0) + get_global_id(1) * get_global_size(0);
  for (int c = 0; c < outChannels; ++c) out[p * outChannels + c] = 0.0f;
}
