// Fully connected layer, one work item per output: ACTIVATION over b[o] + sum of in[i] * w[i*Cout + o].
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* weights,
                          __global const float* biases, int inChannels, int outChannels, int imageWidth) {
  const int o = get_global_id(0);
  float sum = biases[o];
  for (int i = 0; i < inChannels; ++i) sum = mad(in[i], weights[i * outChannels + o], sum);
  out[o] = ACTIVATION(sum);
}
