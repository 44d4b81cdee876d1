// Small networks written by the model writer, and a wrapper that loads one onto the OpenCL
// device: what the model wrapper's tests run their tiles through.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "AILayersClass.h"
#include "CNNWriter.h"

inline CNNWriter::Conv kernel(int size) {
  CNNWriter::Conv conv;
  conv.filterWidth = conv.filterHeight = size;
  return conv;
}

// 1×1 convolution with identity weights: output = input.
inline std::vector<uint8_t> identityNetwork(int channels = 3) {
  CNNWriter writer;
  const int in = writer.input(channels);
  std::vector<float> weights(channels * channels, 0.0f);
  for (int c = 0; c < channels; ++c) weights[c * channels + c] = 1.0f;
  writer.conv2d(in, channels, channels, kernel(1), weights, std::vector<float>(channels, 0.0f));
  return writer.bytes();
}

// 3×3 mean per channel: every output pixel depends on its neighbours, so the tile's
// edge replication and position show in the result.
inline std::vector<uint8_t> boxBlurNetwork() {
  CNNWriter writer;
  const int in = writer.input(3);
  std::vector<float> weights(3 * 3 * 3 * 3, 0.0f);
  for (int o = 0; o < 3; ++o)
    for (int k = 0; k < 9; ++k) weights[(o * 9 + k) * 3 + o] = 1.0f / 9.0f;
  writer.conv2d(in, 3, 3, kernel(3), weights, std::vector<float>(3, 0.0f));
  return writer.bytes();
}

// Three channels in, one out: a weighted grey.
inline const float kGreyWeights[3] = {0.25f, 0.5f, 0.125f};
inline std::vector<uint8_t> greyNetwork() {
  CNNWriter writer;
  const int in = writer.input(3);
  writer.conv2d(in, 3, 1, kernel(1), {kGreyWeights[0], kGreyWeights[1], kGreyWeights[2]}, {0.0f});
  return writer.bytes();
}

struct Wrapper {
  std::vector<uint8_t> model;
  AILayers ai;
  explicit Wrapper(std::vector<uint8_t> bytes, const std::string& name = "testnet")
      : model(std::move(bytes)), ai(0, name, OpenCL) {
    ai.initializeAILayers("Lumadermix Skin Mask");
    EXPECT_TRUE(ai.loadModel(reinterpret_cast<const char*>(model.data()), unsigned(model.size()), "", ""))
        << ai.getErrorText(2048);
  }
  ~Wrapper() { ai.deallocateImage(); }
};
