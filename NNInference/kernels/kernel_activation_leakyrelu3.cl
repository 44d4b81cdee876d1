// Leaky ReLU activation layer, slope 0.3.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * outChannels;
  for (int c = 0; c < outChannels; ++c) {
    const float x = in[p + c];
    out[p + c] = activationLeakyRelu3(x);
  }
}
