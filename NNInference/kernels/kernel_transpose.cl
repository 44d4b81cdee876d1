// Exchange of the width and channel axes: out(x, y, ch) = in(ch, y, x). The input is
// OUTPUT_CHANNELS pixels wide with INPUT_CHANNELS_1 channels. It reads other pixels
// than it writes, so it never works in place.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global float* dst = out + (x + y * get_global_size(0)) * OUTPUT_CHANNELS;
  for (int ch = 0; ch < OUTPUT_CHANNELS; ++ch) dst[ch] = in[(ch + y * OUTPUT_CHANNELS) * INPUT_CHANNELS_1 + x];
}
