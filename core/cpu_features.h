// cpuHasAvx: the program is built for plain x86-64; its hot loops pick a 256-bit path at run
// time where the processor has one.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define LM_X86_AVX 1
// True when the processor runs AVX (256-bit float vectors). Code for it is compiled with
// __attribute__((target("avx"))), which brings no fused multiply-add: results stay the bits
// of the plain x86-64 code.
inline bool cpuHasAvx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif
