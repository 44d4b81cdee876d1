// nnrun: runs a network model file on one input and writes or summarises the output.
//
//   nnrun MODEL.cnn (--input IN.npy | --random WxHxC | --image FILE) [--output OUT.npy]
//         [--runs N] [--device N] [--seed N] [--layers]
//
// Input and output arrays are float32 (height, width, channels) in NumPy's .npy format;
// --image reads an image file as RGB in 0 … 1. Always prints the output shape and the
// device; with --runs it repeats the prediction and prints the time per run; --layers
// prints each layer's mean time over the runs after the first (every layer then waits for
// its kernels). Exits with 1 and the engine's error text when the model does not load or
// run, 2 on bad usage.
#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "NNInference.h"
#include "npy.h"

namespace {

struct Options {
  std::string model, input, output, image;
  int randomWidth = 0, randomHeight = 0, randomChannels = 0;
  int runs = 1, device = 0;
  unsigned seed = 1;
  bool layers = false;
};

const char kUsage[] =
    "usage: nnrun MODEL.cnn (--input IN.npy | --random WxHxC | --image FILE) [--output OUT.npy]\n"
    "             [--runs N] [--device N] [--seed N] [--layers]\n";

bool parseInt(const char* text, int& value, int minimum) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (!*text || *end || parsed < minimum || parsed > (1 << 20)) return false;
  value = int(parsed);
  return true;
}

bool parseArguments(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() { return argv[++i]; };
    if (arg == "--input" && hasValue) {
      o.input = value();
    } else if (arg == "--output" && hasValue) {
      o.output = value();
    } else if (arg == "--image" && hasValue) {
      o.image = value();
    } else if (arg == "--random" && hasValue) {
      const char* text = value();
      if (std::sscanf(text, "%dx%dx%d", &o.randomWidth, &o.randomHeight, &o.randomChannels) != 3 || o.randomWidth < 1 ||
          o.randomHeight < 1 || o.randomChannels < 1 || o.randomWidth > 65536 || o.randomHeight > 65536 ||
          o.randomChannels > 4096)
        return error = std::string("--random expects WxHxC with positive sizes, got ") + text, false;
    } else if (arg == "--runs" && hasValue) {
      if (!parseInt(value(), o.runs, 1)) return error = "--runs expects a positive number", false;
    } else if (arg == "--device" && hasValue) {
      if (!parseInt(value(), o.device, 0)) return error = "--device expects a device index (0, 1, ...)", false;
    } else if (arg == "--seed" && hasValue) {
      int seed = 0;
      if (!parseInt(value(), seed, 0)) return error = "--seed expects a number", false;
      o.seed = unsigned(seed);
    } else if (arg == "--layers") {
      o.layers = true;
    } else if (arg.rfind("--", 0) != 0 && o.model.empty()) {
      o.model = arg;
    } else {
      return error = "unknown or incomplete argument " + arg, false;
    }
  }
  if (o.model.empty()) return error = "no model file given", false;
  const int sources = !o.input.empty() + !o.image.empty() + (o.randomWidth > 0);
  if (sources != 1) return error = "give exactly one of --input, --random and --image", false;
  return true;
}

bool readImageFile(const std::string& path, NpyImage& image, std::string& error) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format))
    return error = "Cannot read the image file " + path, false;
  FIBITMAP* loaded = FreeImage_Load(format, path.c_str(), 0);
  if (!loaded) return error = "Cannot read the image file " + path, false;
  FIBITMAP* rgb = FreeImage_ConvertToRGBF(loaded);
  FreeImage_Unload(loaded);
  if (!rgb) return error = "Cannot convert " + path + " to RGB", false;
  image.width = int(FreeImage_GetWidth(rgb));
  image.height = int(FreeImage_GetHeight(rgb));
  image.channels = 3;
  image.data.resize(size_t(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    // FreeImage stores the bottom row first.
    const auto* row = reinterpret_cast<const FIRGBF*>(FreeImage_GetScanLine(rgb, image.height - 1 - y));
    for (int x = 0; x < image.width; ++x) {
      float* pixel = &image.data[(size_t(y) * image.width + x) * 3];
      pixel[0] = row[x].red, pixel[1] = row[x].green, pixel[2] = row[x].blue;
    }
  }
  FreeImage_Unload(rgb);
  return true;
}

bool readInput(const Options& o, NpyImage& image, std::string& error) {
  if (!o.input.empty()) return readNpy(o.input, image, error);
  if (!o.image.empty()) return readImageFile(o.image, image, error);
  image.width = o.randomWidth, image.height = o.randomHeight, image.channels = o.randomChannels;
  image.data.resize(size_t(image.width) * image.height * image.channels);
  std::mt19937 generator(o.seed);
  std::uniform_real_distribution<float> distribution(0.0f, 1.0f);
  for (float& v : image.data) v = distribution(generator);
  return true;
}

// One line per layer that ran: index, operation, input and output channels, output size, mean ms.
// A concatenation its convolution reads in place says so instead.
void printLayerTimes(const NNModel& model) {
  std::printf("layer  op    in  out  width x height  ms\n");
  double total = 0;
  for (size_t i = 0; i < model.layers.size(); ++i) {
    const NNLayer& layer = *model.layers[i];
    if (layer.runCount == 0) continue;
    if (layer.foldedInto >= 0) {
      std::printf("%5zu  %s  read by layer %d\n", i, fourCCText(layer.operation).c_str(), layer.foldedInto);
      continue;
    }
    const NNImage& image = *model.images[i];
    const double ms = layer.runTimeMs / layer.runCount;
    total += ms;
    std::printf("%5zu  %s %4d %4d %6d x %-6d %8.2f\n", i, fourCCText(layer.operation).c_str(),
                layer.source_image_channels, layer.output_channels, image.width, image.height, ms);
  }
  std::printf("layers total: %.1f ms\n", total);
}

std::string engineErrors;
void collectEngineError(std::string text) { engineErrors += text + "\n"; }

int fail(const std::string& message) {
  std::fprintf(stderr, "nnrun: %s\n", message.c_str());
  if (!engineErrors.empty()) std::fprintf(stderr, "%s", engineErrors.c_str());
  if (!oclErrorLog.empty()) std::fprintf(stderr, "%s\n", oclErrorLog.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    std::fprintf(stderr, "nnrun: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  NpyImage input;
  if (!readInput(options, input, error)) return fail(error);

  std::ifstream modelFile(options.model, std::ios::binary);
  if (!modelFile) return fail("Cannot open the model file " + options.model);
  const std::vector<char> modelBytes{std::istreambuf_iterator<char>(modelFile), {}};

  ldxErrorCallback = collectEngineError;
  NNInference engine;
  if (!engine.initialize(options.device, false, "nnrun", 0)) return fail("No usable OpenCL device");
  std::printf("device: %s\n", engine.deviceTitle.c_str());
  if (!engine.loadModelFromMemory(modelBytes.data(), modelBytes.size()))
    return fail("Cannot load the model " + options.model);

  const auto started = std::chrono::steady_clock::now();
  if (!engine.allocate(input.width, input.height, input.channels)) return fail("Cannot size the model for the input");
  const double sizingMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  engine.model.timeLayers = options.layers;
  const float* result = nullptr;
  std::vector<double> warmMs;  // the runs after the first
  for (int run = 0; run < options.runs; ++run) {
    engine.model.invalidateAll();
    const auto start = std::chrono::steady_clock::now();
    result = engine.predict(input.data.data(), input.width, input.height, input.channels, false);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) return fail("The model failed to run");
    if (options.runs > 1) std::printf("run %d: %.1f ms\n", run + 1, ms);
    if (run > 0) warmMs.push_back(ms);
    if (run == 0 && options.runs > 1)  // the first run carries the first launches
      for (auto& layer : engine.model.layers) layer->runTimeMs = 0, layer->runCount = 0;
  }
  const NNImage& last = *engine.model.images.back();
  std::printf("input: %d x %d x %d (height x width x channels)\n", input.height, input.width, input.channels);
  std::printf("output: %d x %d x %d (height x width x channels)\n", last.height, last.width, last.channels);
  std::printf("sizing and compilation: %.1f ms\n", sizingMs);
  // The first run pays for the first launch of every kernel (and often the driver's own
  // set-up): only the later ones say what a run costs.
  if (!warmMs.empty()) {
    std::nth_element(warmMs.begin(), warmMs.begin() + warmMs.size() / 2, warmMs.end());
    std::printf("per run: %.1f ms (median of the %zu runs after the first)\n", warmMs[warmMs.size() / 2],
                warmMs.size());
  }
  if (options.layers) printLayerTimes(engine.model);

  if (!options.output.empty()) {
    NpyImage output;
    output.height = last.height, output.width = last.width, output.channels = last.channels;
    output.data.assign(result, result + last.elementCount());
    if (!writeNpy(options.output, output, error)) return fail(error);
  }
  return 0;
}
