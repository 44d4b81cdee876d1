// Median filter over a (2*radius+1)^2 window, one work item per row, histogram method.
// Values of 0 ... 1 fall into binCount bins; rows and columns of the window are
// clamped to the image. Per pixel, only bins within +-threshold of the pixel's own bin
// count, and the median is the first bin where the running count reaches half of the
// count in that range (2*running >= total). The result is bin / (binCount - 1), or
// notFound / (binCount - 1) when the range is empty.
#ifndef MEDIANROWFUNCTION
#define MEDIANROWFUNCTION
inline int medianBin(float v, int binCount) { return clamp((int)(v * (float)(binCount - 1)), 0, binCount - 1); }

inline void medianAddColumn(__global const float* in, int channels, int width, int height, int y, int radius, int x,
                            int c, int binCount, int delta, int* histogram, int* blocks) {
  const int sx = clamp(x, 0, width - 1);
  for (int dy = -radius; dy <= radius; ++dy) {
    const int sy = clamp(y + dy, 0, height - 1);
    const int bin = medianBin(in[(sy * width + sx) * channels + c], binCount);
    histogram[bin] += delta;
    blocks[bin >> 4] += delta;
  }
}

// Filters channel c of row y from in into out.
inline void medianRow(__global const float* in, __global float* out, int inChannels, int outChannels, int width,
                      int height, int y, int c, int radius, int threshold, int binCount, int notFound) {
  int histogram[256];
  int blocks[16];
  for (int i = 0; i < 256; ++i) histogram[i] = 0;
  for (int i = 0; i < 16; ++i) blocks[i] = 0;
  for (int dx = -radius; dx <= radius; ++dx)
    medianAddColumn(in, inChannels, width, height, y, radius, dx, c, binCount, 1, histogram, blocks);
  const float scale = 1.0f / (float)(binCount - 1);
  for (int x = 0; x < width; ++x) {
    const int own = medianBin(in[(y * width + x) * inChannels + c], binCount);
    const int lo = max(0, own - threshold);
    const int hi = min(binCount - 1, own + threshold);
    int total = 0;
    for (int bin = lo; bin <= hi;) {
      if ((bin & 15) == 0 && bin + 15 <= hi) {
        total += blocks[bin >> 4];
        bin += 16;
      } else {
        total += histogram[bin++];
      }
    }
    int median = notFound;
    int running = 0;
    for (int bin = lo; bin <= hi;) {
      if ((bin & 15) == 0 && bin + 15 <= hi && 2 * (running + blocks[bin >> 4]) < total) {
        running += blocks[bin >> 4];
        bin += 16;
        continue;
      }
      running += histogram[bin];
      if (2 * running >= total) {
        median = bin;
        break;
      }
      ++bin;
    }
    out[(y * width + x) * outChannels + c] = (float)median * scale;
    medianAddColumn(in, inChannels, width, height, y, radius, x + radius + 1, c, binCount, 1, histogram, blocks);
    medianAddColumn(in, inChannels, width, height, y, radius, x - radius, c, binCount, -1, histogram, blocks);
  }
}
#endif

__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, float radius, float threshold) {
  // One work item per row; under a width x height launch the first column's items do the rows.
  const bool perPixel = get_work_dim() == 2;
  if (perPixel && get_global_id(0) != 0) return;
  const int y = perPixel ? get_global_id(1) : get_global_id(0);
  const int imageHeight = perPixel ? get_global_size(1) : get_global_size(0);
  for (int c = 0; c < inChannels; ++c)
    medianRow(in, out, inChannels, outChannels, imageWidth, imageHeight, y, c, (int)radius, (int)threshold,
              min(MEDIANCOEF, 256), -1);
}
