// nn_bench: speed of the inference engine on the U-Net test network at 1088 x 1088 (the
// tile size the product runs), plus single convolutions, on the first OpenCL device.
//
//   nn_bench [--model UNET.cnn] [--runs N]
//
// Without --model the network is written by tools/cnn/unet.py (seed 7), the same
// weights bench/peers.py gives PyTorch and OpenCV. Reports ms per run (median of N after
// one warm-up run that sizes and compiles), effective GFLOP/s of the convolutions, the
// device buffers the engine holds and the peak resident memory of the process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "CNNWriter.h"
#include "NNInference.h"

namespace {

std::string engineErrors;
void collect(std::string text) { engineErrors += text + "\n"; }

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// 2 · multiply-adds of every convolution at the model's current sizes.
double convolutionFlops(const NNModel& model) {
  double flops = 0;
  for (const auto& layer : model.layers)
    if (layer->operation == oeConv2D)
      flops += 2.0 * layer->output_image_width * layer->output_image_height * layer->output_channels *
               layer->filter_width * layer->filter_height * layer->source_image_channels;
  return flops;
}

struct Timing {
  double medianMs = 0, bestMs = 0, flops = 0;
  size_t deviceBytes = 0;
};

// Loads, sizes (warm-up run compiles) and runs a model `runs` times; false with the engine's text.
bool timeModel(NNInference& engine, const std::vector<uint8_t>& bytes, int width, int height, int channels, int runs,
               Timing& timing) {
  if (!engine.loadModelFromMemory(bytes.data(), bytes.size()) || !engine.allocate(width, height, channels))
    return false;
  std::vector<float> input(size_t(width) * height * channels);
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> distribution(0.0f, 1.0f);
  for (float& v : input) v = distribution(generator);
  std::vector<double> times;
  for (int run = 0; run <= runs; ++run) {
    engine.model.invalidateAll();
    const auto start = std::chrono::steady_clock::now();
    if (!engine.predict(input.data(), width, height, channels, false)) return false;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (run > 0) times.push_back(ms);  // run 0 includes the first launch of every kernel
  }
  std::sort(times.begin(), times.end());
  timing.medianMs = times[times.size() / 2];
  timing.bestMs = times.front();
  timing.flops = convolutionFlops(engine.model);
  timing.deviceBytes = engine.model.getImagesMemorySize();
  return true;
}

std::vector<uint8_t> singleConvolution(int channelsIn, int channelsOut, int filter) {
  CNNWriter writer;
  const int input = writer.input(channelsIn);
  CNNWriter::Conv conv;
  conv.filterWidth = conv.filterHeight = filter;
  conv.activation = "relu";
  std::vector<float> weights(size_t(filter) * filter * channelsIn * channelsOut, 0.01f);
  writer.conv2d(input, channelsIn, channelsOut, conv, weights, std::vector<float>(channelsOut, 0.1f));
  return writer.bytes();
}

bool readModel(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), {});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--model") modelPath = argv[i + 1];
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (modelPath.empty()) {
    modelPath = (std::filesystem::temp_directory_path() / "nn_bench_unet.cnn").string();
    const std::string command =
        "/usr/bin/python3 '" LM_SOURCE_DIR "/tools/cnn/unet.py' '" + modelPath + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "nn_bench: cannot write the U-Net with %s\n", command.c_str());
      return 1;
    }
  }
  std::vector<uint8_t> unet;
  if (!readModel(modelPath, unet)) {
    std::fprintf(stderr, "nn_bench: cannot read %s\n", modelPath.c_str());
    return 1;
  }

  ldxErrorCallback = collect;
  NNInference engine;
  if (!engine.initialize(0, false, "nn_bench", 0)) {
    std::fprintf(stderr, "nn_bench: no OpenCL device\n%s", oclErrorLog.c_str());
    return 1;
  }
  std::printf("device: %s\n", engine.deviceTitle.c_str());

  Timing timing;
  if (!timeModel(engine, unet, 1088, 1088, 3, runs, timing)) {
    std::fprintf(stderr, "nn_bench: the U-Net failed\n%s%s", engineErrors.c_str(), oclErrorLog.c_str());
    return 1;
  }
  std::printf(
      "U-Net 1088x1088x3 (%zu layers, %.1f GFLOP): %.0f ms per run (median of %d, best %.0f), "
      "%.1f GFLOP/s, device buffers %.0f MB, peak resident memory %.0f MB\n",
      engine.model.layers.size(), timing.flops / 1e9, timing.medianMs, runs, timing.bestMs,
      timing.flops / timing.medianMs / 1e6, timing.deviceBytes / 1048576.0, peakResidentMB());

  // Single 3x3 convolutions at the sizes the U-Net runs them.
  struct ConvCase {
    int size, in, out;
  };
  for (const ConvCase& c : {ConvCase{1088, 3, 16}, ConvCase{1088, 16, 16}, ConvCase{544, 32, 32}, ConvCase{272, 64, 64},
                            ConvCase{272, 128, 32}}) {
    NNInference single;
    if (!single.initialize(0, false, "nn_bench", 0) ||
        !timeModel(single, singleConvolution(c.in, c.out, 3), c.size, c.size, c.in, runs, timing)) {
      std::fprintf(stderr, "nn_bench: convolution failed\n%s%s", engineErrors.c_str(), oclErrorLog.c_str());
      return 1;
    }
    std::printf("conv 3x3 %4dx%-4d %3d -> %-3d: %7.1f ms, %5.1f GFLOP/s\n", c.size, c.size, c.in, c.out,
                timing.medianMs, timing.flops / timing.medianMs / 1e6);
  }
  return 0;
}
