// Prelude of every model program: the TRUE word that switches on the float4 paths,
// and the activation functions a layer's macro names, for float and for the vector
// types the blocked convolution keeps its sums in (one exp call then serves a vector),
// and the kernel of the activation layers.
#define TRUE 1

#define ACTIVATIONS_OF(T)                                                                                 \
  inline T __attribute__((overloadable)) activationLinear(T x) { return x; }                          \
  inline T __attribute__((overloadable)) activationRelu(T x) { return x >= 0.0f ? x : (T)(0.0f); }    \
  inline T __attribute__((overloadable)) activationElu(T x) { return x >= 0.0f ? x : exp(x) - 1.0f; } \
  inline T __attribute__((overloadable)) activationLeakyRelu3(T x) { return x >= 0.0f ? x : x * 0.3f; } \
  inline T __attribute__((overloadable)) activationLeakyRelu1(T x) { return x >= 0.0f ? x : x * 0.1f; } \
  /* Clamped so exp never overflows under the finite-math build options; the result is */           \
  /* unchanged in float precision. */                                                                 \
  inline T __attribute__((overloadable)) activationSigmoid(T x) { return 1.0f / (1.0f + exp(-clamp(x, -80.0f, 80.0f))); }

ACTIVATIONS_OF(float)
ACTIVATIONS_OF(float4)
ACTIVATIONS_OF(float8)
ACTIVATIONS_OF(float16)
#undef ACTIVATIONS_OF

// The kernel of an activation layer ("relu", "elu ", "lre3", "lre1", "mre1"): F of every
// element. A layer's whole source is the one line ELEMENTWISE_KERNEL(KERNEL_NAME, activationRelu).
#define ELEMENTWISE_KERNEL(NAME, F)                                                                    \
  __kernel void NAME(__global const float* in, __global float* out, int inChannels, int outChannels, \
                     int imageWidth) {                                                               \
    const int p = (get_global_id(0) + get_global_id(1) * get_global_size(0)) * outChannels;          \
    for (int c = 0; c < outChannels; ++c) out[p + c] = F(in[p + c]);                                 \
  }
