// Median filter of channel 0 only (the luma of a YUV image); the other channels are
// copied. Same method as kernel_median_filter, whose helpers it shares.
#ifndef MEDIANROWFUNCTION
#error "kernel_median_luma_filter follows kernel_median_filter in the program"
#endif
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, float radius, float threshold) {
  // One work item per row; under a width x height launch the first column's items do the rows.
  const bool perPixel = get_work_dim() == 2;
  if (perPixel && get_global_id(0) != 0) return;
  const int y = perPixel ? get_global_id(1) : get_global_id(0);
  const int imageHeight = perPixel ? get_global_size(1) : get_global_size(0);
  medianRow(in, out, inChannels, outChannels, imageWidth, imageHeight, y, 0, (int)radius, (int)threshold,
            min(MEDIANCOEF, 256), 0);
  for (int x = 0; x < imageWidth; ++x)
    for (int c = 1; c < outChannels; ++c) out[(y * imageWidth + x) * outChannels + c] = in[(y * imageWidth + x) * inChannels + c];
}
