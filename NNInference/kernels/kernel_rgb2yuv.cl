// RGB to YUV (U and V offset by 0.5) on the first three channels of each pixel.
#ifndef RGB2YUV
#define RGB2YUV
inline float3 rgb2yuv(float3 p) {
  return (float3)(0.299f * p.x + 0.587f * p.y + 0.114f * p.z,
                  -0.147108f * p.x - 0.28886f * p.y + 0.435912f * p.z + 0.5f,
                  0.614777f * p.x - 0.51499f * p.y - 0.099978f * p.z + 0.5f);
}
inline float3 yuv2rgb(float3 p) {
  const float u = p.y - 0.5f;
  const float v = p.z - 0.5f;
  return (float3)(p.x + 1.13983f * v, p.x - 0.39465f * u - 0.58060f * v, p.x + 2.03211f * u);
}
#endif

__kernel void KERNEL_NAME(__global const float* in, __global float* out) {
  const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * INPUT_CHANNELS_1;
  const float3 yuv = rgb2yuv((float3)(in[p], in[p + 1], in[p + 2]));
  out[p] = yuv.x;
  out[p + 1] = yuv.y;
  out[p + 2] = yuv.z;
}
