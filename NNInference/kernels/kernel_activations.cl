// Prelude of every model program: the TRUE word that switches on the float4 paths,
// and the activation functions a layer's macro names.
#define TRUE 1

inline float activationLinear(float x) { return x; }
inline float activationRelu(float x) { return x >= 0.0f ? x : 0.0f; }
inline float activationElu(float x) { return x >= 0.0f ? x : exp(x) - 1.0f; }
inline float activationLeakyRelu3(float x) { return x >= 0.0f ? x : x * 0.3f; }
inline float activationLeakyRelu1(float x) { return x >= 0.0f ? x : x * 0.1f; }
// Clamped so exp never overflows under the finite-math build options; the result is
// unchanged in float precision.
inline float activationSigmoid(float x) { return 1.0f / (1.0f + exp(-clamp(x, -80.0f, 80.0f))); }
