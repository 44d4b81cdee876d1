// Group normalisation, per-channel application (one work item per pixel):
// PLUS: out = in + perChannel[c]; MULTIPLY: out = in * perChannel[c].
__kernel void KERNEL_NAME(__global const float* in, __global float* out, __global const float* perChannel,
                          int unused) {
  const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * INPUT_CHANNELS_1;
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
#ifdef MULTIPLY
    out[p + c] = in[p + c] * perChannel[c];
#else
    out[p + c] = in[p + c] + perChannel[c];
#endif
  }
}
