// Group normalisation, per-group statistics (a single work item). Per channel the
// column sums are totalled and divided by the pixel count, then every channel of a
// group (C / groupNum channels) takes its group's mean of those values.
// AVERAGE: perChannel[c] = -(group mean of the channel means).
// DEVIATION: perChannel[c] = scale[c] / sqrt(group mean of the channel variances + 0.01).
#if !defined(AVERAGE) && !defined(DEVIATION)
#error "kernel_groupnorm_step2 needs AVERAGE or DEVIATION defined"
#endif
__kernel void KERNEL_NAME(__global const float* partialSums, __global float* perChannel,
                          __global const float* scales, int groupNum, int imageWidth, int imageHeight) {
  const float pixels = (float)imageHeight * (float)imageWidth;
  for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
    float sum = 0.0f;
    for (int x = 0; x < imageWidth; ++x) sum += partialSums[x * INPUT_CHANNELS_1 + c];
    perChannel[c] = sum / pixels;
  }
  // A count above the channel count (or below 1) leaves every channel its own group;
  // channels left over by an uneven division form a last, smaller group.
  const int groupSize = max(1, INPUT_CHANNELS_1 / max(groupNum, 1));
  for (int start = 0; start < INPUT_CHANNELS_1; start += groupSize) {
    const int end = min(start + groupSize, INPUT_CHANNELS_1);
    float mean = 0.0f;
    for (int c = start; c < end; ++c) mean += perChannel[c];
    mean /= (float)(end - start);
    for (int c = start; c < end; ++c) {
#ifdef AVERAGE
      perChannel[c] = -mean;
#else
      perChannel[c] = scales[c] / sqrt(mean + 0.01f);
#endif
    }
  }
}
