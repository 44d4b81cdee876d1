// Saturation change of the RGB channels: c := (c - grey) * saturation + grey with
// grey = (R + G + B) * 0.3333333; further channels are copied.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, float saturation) {
  const int pixel = get_global_id(0) + get_global_id(1) * get_global_size(0);
  __global const float* src = in + pixel * inChannels;
  __global float* dst = out + pixel * outChannels;
  const float grey = (src[0] + src[1] + src[2]) * 0.3333333f;
  for (int c = 0; c < 3; ++c) dst[c] = (src[c] - grey) * saturation + grey;
  for (int c = 3; c < outChannels; ++c) dst[c] = src[c];
}
