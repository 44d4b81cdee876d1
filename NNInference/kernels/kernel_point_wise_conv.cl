// 1x1 convolution: the source pixel (x*STRIDES, y*STRIDES) is copied to private memory,
// then every output channel is a dot product with weights o*C + c.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* weights,
                          __global const float* biases, int inChannels, int outChannels, int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int source = (y * STRIDES) * SOURCE_IMAGE_1_WIDTH + x * STRIDES;
  __global float* dst = out + (y * imageWidth + x) * outChannels;
#if INPUTS_4
  __global const float4* src = (__global const float4*)in + source * INPUT_CHANNELS_T;
  __global const float4* w4 = (__global const float4*)weights;
  float4 pixel[INPUT_CHANNELS_T];
  for (int c = 0; c < INPUT_CHANNELS_T; ++c) pixel[c] = src[c];
  int o = 0;
  for (; o + 3 < outChannels; o += 4) {
    __global const float4* w = w4 + o * INPUT_CHANNELS_T;
    float4 a0 = (float4)(0.0f), a1 = (float4)(0.0f), a2 = (float4)(0.0f), a3 = (float4)(0.0f);
    for (int c = 0; c < INPUT_CHANNELS_T; ++c) {
      a0 = mad(pixel[c], w[c], a0);
      a1 = mad(pixel[c], w[c + INPUT_CHANNELS_T], a1);
      a2 = mad(pixel[c], w[c + 2 * INPUT_CHANNELS_T], a2);
      a3 = mad(pixel[c], w[c + 3 * INPUT_CHANNELS_T], a3);
    }
    dst[o] = ACTIVATION(a0.x + a0.y + a0.z + a0.w + biases[o]);
    dst[o + 1] = ACTIVATION(a1.x + a1.y + a1.z + a1.w + biases[o + 1]);
    dst[o + 2] = ACTIVATION(a2.x + a2.y + a2.z + a2.w + biases[o + 2]);
    dst[o + 3] = ACTIVATION(a3.x + a3.y + a3.z + a3.w + biases[o + 3]);
  }
  for (; o < outChannels; ++o) {
    __global const float4* w = w4 + o * INPUT_CHANNELS_T;
    float4 a = (float4)(0.0f);
    for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(pixel[c], w[c], a);
    dst[o] = ACTIVATION(a.x + a.y + a.z + a.w + biases[o]);
  }
#else
  __global const float* src = in + source * INPUT_CHANNELS_T;
  float pixel[INPUT_CHANNELS_T];
  for (int c = 0; c < INPUT_CHANNELS_T; ++c) pixel[c] = src[c];
  for (int o = 0; o < outChannels; ++o) {
    __global const float* w = weights + o * INPUT_CHANNELS_T;
    float a = 0.0f;
    for (int c = 0; c < INPUT_CHANNELS_T; ++c) a = mad(pixel[c], w[c], a);
    dst[o] = ACTIVATION(a + biases[o]);
  }
#endif
}
