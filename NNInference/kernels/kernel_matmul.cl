// Matrix product of two inputs: out(x, y, ch) = sum over m of in(x, y, m) * in2(0, m, ch),
// m running over the first input's channels (which sizing checks against the second
// input's height).
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global const float* row = in + (x + y * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1;
  __global float* dst = out + (x + y * get_global_size(0)) * OUTPUT_CHANNELS;
  for (int ch = 0; ch < OUTPUT_CHANNELS; ++ch) {
    float sum = 0.0f;
    for (int m = 0; m < INPUT_CHANNELS_1; ++m) sum = mad(row[m], in2[m * INPUT_CHANNELS_2 + ch], sum);
    dst[ch] = sum;
  }
}
