// Bilateral filter on the RGB channels (further channels are copied). Window halo
// min(50, 2*sigma) pixels, neighbours clamped to the image; weight =
// exp(-(dx*dx + dy*dy)*0.5/sigma^2) * exp(-0.5*d*d*invEdgeThreshold) with d the sum of
// absolute RGB differences. The centre always weighs 1, so sigma 0 returns the pixel.
__kernel void KERNEL_NAME(__global const float* in, __global float* out, int inChannels, int outChannels,
                          int imageWidth, int imageHeight, float sigma, float invEdgeThreshold) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int halo = (int)fmin(50.0f, 2.0f * sigma);
  __global const float* centre = in + (y * imageWidth + x) * inChannels;
  const float3 c0 = (float3)(centre[0], centre[1], centre[2]);
  const float spatial = sigma > 0.0f ? 0.5f / (sigma * sigma) : 0.0f;
  float3 sum = (float3)(0.0f);
  float weightSum = 0.0f;
  for (int dy = -halo; dy <= halo; ++dy) {
    const int sy = clamp(y + dy, 0, imageHeight - 1);
    for (int dx = -halo; dx <= halo; ++dx) {
      const int sx = clamp(x + dx, 0, imageWidth - 1);
      __global const float* p = in + (sy * imageWidth + sx) * inChannels;
      const float3 v = (float3)(p[0], p[1], p[2]);
      const float3 diff = fabs(v - c0);
      const float d = diff.x + diff.y + diff.z;
      const float r2 = (float)(dx * dx + dy * dy);
      const float w = (r2 > 0.0f ? exp(-r2 * spatial) : 1.0f) * (d > 0.0f ? exp(-0.5f * d * d * invEdgeThreshold) : 1.0f);
      sum += w * v;
      weightSum += w;
    }
  }
  __global float* dst = out + (y * imageWidth + x) * outChannels;
  const float3 result = sum / weightSum;
  dst[0] = result.x;
  dst[1] = result.y;
  dst[2] = result.z;
  for (int c = 3; c < outChannels; ++c) dst[c] = centre[c];
}
