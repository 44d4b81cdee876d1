// Blends a correction (in2) into an image (in); both and the output are 3-float pixels.
// The correction is limited to magnitude limit2, damped below the gate (halved under
// gate2, ramped up to full between gate2 and 2*gate2) and scaled by mix2; the image is
// scaled by mix1 plus bias, except that dark pixels (below blackMask) keep more of the
// original image.
__kernel void KERNEL_NAME(__global const float* in, __global const float* in2, __global float* out, int inChannels,
                          int outChannels, int imageWidth, float mix1, float mix2, float bias, float limit2,
                          float gate2, float blackMask) {
  const int p = get_global_id(0) + get_global_id(1) * get_global_size(0);
  float3 val2 = vload3(p, in2);
  float m = (val2.x + 2.0f * val2.y + val2.z) * 0.25f;
  if (m > limit2 || m < -limit2) val2 *= limit2 / fabs(m);
  m = fabs(val2.x + 2.0f * val2.y + val2.z) * 0.25f;
  if (m < gate2) {
    val2 *= 0.5f;
  } else if (m < 2.0f * gate2) {
    val2 *= ((m - 2.0f * gate2) * 1.5f + 2.0f * gate2) / m;
  }
  val2 *= mix2;

  const float3 image = vload3(p, in);
  float3 val1 = image * mix1 + bias;
  if (blackMask > 0.000001f) {
    const float s = (image.x + 2.0f * image.y + image.z) * 0.25f;
    if (s < blackMask) {
      const float t = s / blackMask;
      const float mask = 1.0f - (1.0f - t) * (1.0f - t);
      val1 = image * (1.0f - mask) + val1 * mask;
    }
  }
  vstore3(val1 + val2, p, out);
}
