// Element-wise difference of two images of the same shape.
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth) {
  const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * outChannels;
  for (int c = 0; c < outChannels; ++c) out[p + c] = in[p + c] - in2[p + c];
}
