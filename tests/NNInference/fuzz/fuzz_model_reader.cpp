// libFuzzer target for the network file reader: any byte string either loads or is refused
// with a message; a loaded graph is then sized for a small input, where file values turn
// into buffer sizes and layer links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "NNInference.h"

namespace {
NNInference& engine() {
  static NNInference* shared = [] {
    // The fuzzer stops a run past 2 GB; the engine must refuse such networks under its budget.
    setenv("LUMADERMIX_MEMORY_LIMIT_MB", "1024", 1);
    auto* e = new NNInference();  // kept for the process: one context for all inputs
    if (!e->initialize(0, false, "fuzz", 0)) __builtin_trap();
    return e;
  }();
  return *shared;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NNInference& nn = engine();
  if (!nn.loadModelFromMemory(data, size)) return 0;
  nn.allocate(17, 13, 3);
  return 0;
}
