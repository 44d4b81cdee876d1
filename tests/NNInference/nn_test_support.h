// Shared helpers of the engine tests: an engine on the first OpenCL device, seeded
// random tensors, and model files from the C++ model writer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CNNWriter.h"
#include "NNInference.h"

inline std::vector<float> randomTensor(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(count);
  for (float& value : values) value = distribution(generator);
  return values;
}

// Clears the process-wide error state so each test reads only its own messages.
inline void clearEngineErrors() { resetErrorState(); }

// An engine initialised on device 0 of the ranking; error texts go to `messages`.
class EngineTest : public ::testing::Test {
 protected:
  static inline std::string messages;
  static void collect(std::string text) { messages += text; }

  void SetUp() override {
    clearEngineErrors();
    messages.clear();
    ldxErrorCallback = collect;
    ASSERT_TRUE(engine.initialize(0, false, "test", 0)) << oclErrorLog;
  }

  bool load(const CNNWriter& writer) {
    const std::vector<uint8_t> bytes = writer.bytes();
    return engine.loadModelFromMemory(bytes.data(), bytes.size());
  }

  // Sizes the model for width × height × channels and runs it; the result is the last layer's output.
  const float* run(const std::vector<float>& input, int width, int height, int channels) {
    if (!engine.allocate(width, height, channels)) return nullptr;
    engine.model.invalidateAll();
    return engine.predict(input.data(), width, height, channels, false);
  }

  NNInference engine;
};
