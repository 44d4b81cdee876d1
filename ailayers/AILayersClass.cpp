// AILayers: model wrapper and tiled prediction.
//
// Sections:
//   1. Exception text, process-wide guard, temp log
//   2. Construction, settings, model management
//   3. Information and error texts
//   4. Single-shot predictions
//   5. Tiled prediction: scratch buffers, tile cutting, the run
#include "AILayersClass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ModelLogic.h"
#include "NNOpenCL.h"
#include "settings.h"

namespace {

const char* const kSettingsSection = "AILayers";
const char* const kNotEnoughRamText =
    "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n";
const char* const kNotEnoughRamLog =
    "Not enough RAM to process the image. Please try to downscale the image or add more ram";

// ---------------------------------------------------------------------------
// 1. Exception text, process-wide guard, temp log
// ---------------------------------------------------------------------------

void releaseImage(image_template<float>& image) {
  delete[] image.data;
  image = image_template<float>{};
}

// Holds one slot of the process-wide count for the lifetime of a run.
class EnterGuard {
 public:
  explicit EnterGuard(std::atomic<int>& count) : count_(count) {
    // Check and increment in one step: two threads entering together must not both pass.
    int idle = 0;
    if (!count_.compare_exchange_strong(idle, 1)) throw AILayersException();
  }
  ~EnterGuard() { count_.fetch_sub(1); }
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

const char* AILayersException::what() const noexcept { return "AILayers exception: No multithreading allowed!!!"; }

std::atomic<int> AILayers::enterCount{0};

void AILayers::log(const std::string& text) const {
  if (logging) addLineToTempLog(kEngineLogName, text);
}

void AILayers::appendError(const std::string& text) { errorText += text; }

void AILayers::failNotEnoughRam() {
  appendError(kNotEnoughRamText);
  log(kNotEnoughRamLog);
}

// ---------------------------------------------------------------------------
// 2. Construction, settings, model management
// ---------------------------------------------------------------------------

AILayers::AILayers(int deviceIndex, const std::string& modelName, ModelSystem modelSystem) {
  if (modelSystem == OpenCL) modelLogic = std::make_unique<ModelLogicOpenCL>(deviceIndex, modelName);
  if (!modelLogic) appendError("AILayersClass: modelLogic is null!");
}

// The output image is released here too, so that a wrapper destroyed without
// deallocateImage() does not leak a full-size buffer.
AILayers::~AILayers() { releaseImage(outputImage); }

void AILayers::initializeAILayers(const std::string& group) {
  tilesSplit = getFromRegInt(kSettingsSection, "tilessplit", 0);
  logging = getFromRegInt(kSettingsSection, "logging", 0) != 0;
  settingsGroup = group;
  // The back end takes the group with each information request; it keeps no copy.
  if (!modelLogic) std::printf("AILayers::initializeAILayers - modelLogicNotInitialized!\n");
}

float AILayers::getAILayersVersion() {
  log("*** Checking version...");
  return 1.019f;
}

bool AILayers::loadModel(const char* bytes, unsigned size, const std::string& key1, const std::string& key2) {
  if (!modelLogic) return false;
  return modelLogic->initModel(bytes, size, key1, key2);
}

bool AILayers::modelLoaded() { return modelLogic && modelLogic->isLoaded(); }

void AILayers::deallocate() {
  if (modelLogic) modelLogic->deallocate();
}

void AILayers::deallocateModel() { deallocate(); }

void AILayers::invalidateCache() {
  if (modelLogic) modelLogic->invalidateCache();
}

void AILayers::deallocateImage() { releaseImage(outputImage); }

// ---------------------------------------------------------------------------
// 3. Information and error texts
// ---------------------------------------------------------------------------

void AILayers::getNNEngineInformation(const std::string& group, char* out, int* deviceCount) {
  settingsGroup = group;
  int count = 0;
  const std::string info = modelLogic ? modelLogic->getNNEngineInformation(group.c_str(), &count) : std::string();
  if (deviceCount) *deviceCount = count;
  if (!out) return;
  const size_t n = std::min<size_t>(info.size(), 999);
  std::memcpy(out, info.data(), n);
  out[n] = '\0';
}

std::string AILayers::getDeviceName(int* deviceCount) {
  int count = 0;
  std::string info = modelLogic ? modelLogic->getNNEngineInformation(settingsGroup.c_str(), &count) : std::string();
  if (deviceCount) *deviceCount = count;
  return info;
}

std::string AILayers::getModelInformation() {
  const int timestamp = modelLogic ? modelLogic->getModelTimestamp() : 0;
  const size_t ram = modelLogic ? modelLogic->getModelRAM() : 0;
  return "Model version: " + std::to_string(timestamp) + "   GPURAM: " + std::to_string(ram >> 20) + " Mb";
}

std::string AILayers::getErrorText(int /*code*/) {
  std::string text = modelLogic ? modelLogic->getErrorText() : std::string();
  if (!errorText.empty()) text += "\n" + errorText;
  errorText.clear();
  return text;
}

// ---------------------------------------------------------------------------
// 4. Single-shot predictions
// ---------------------------------------------------------------------------

image_template<float> AILayers::predictImageFloat(image_template<float> image, bool /*flag*/, bool invalidate) {
  if (!modelLogic) return {};
  if (invalidate) modelLogic->invalidateCache();
  image_template<float> out = modelLogic->runModel(image.data, image.width, image.height, image.numChannels);
  if (out.numChannels == 0) return {};
  return out;
}

float* AILayers::predictFloat(const float* data, int width, int height, int channels, bool flag, bool invalidate) {
  image_template<float> in{width, height, channels, const_cast<float*>(data)};
  return predictImageFloat(in, flag, invalidate).data;
}

float* AILayers::predict(const float* data, int width, int height, int channels, bool flag) {
  if (!modelLogic) return nullptr;
  modelLogic->invalidateCache();
  int outChannels = 0;
  return modelLogic->runModel(data, width, height, channels, &outChannels, flag, 1.0f);
}

const float* AILayers::predict2InputsFloat(const float* a, const float* b, int width, int height, int channels) {
  if (!modelLogic) return nullptr;
  modelLogic->invalidateCache();
  int outChannels = 0;
  const float* out = modelLogic->runModel2Inputs(a, b, width, height, channels, &outChannels);
  return outChannels != 0 ? out : nullptr;
}

const float* AILayers::predict3InputsFloat(image_template<float> a, image_template<float> b, image_template<float> c) {
  if (!modelLogic) return nullptr;
  modelLogic->invalidateCache();
  int outChannels = 0;
  const float* out = modelLogic->runModel3Inputs(a, b, c, &outChannels);
  return outChannels != 0 ? out : nullptr;
}

const float* AILayers::predictFloatAsync(const float* data, int width, int height, int channels, bool& done) {
  if (!modelLogic) return nullptr;
  modelLogic->invalidateCache();
  int outChannels = 0;
  return modelLogic->runModelAsync(data, width, height, channels, &outChannels, done);
}

// ---------------------------------------------------------------------------
// 5. Tiled prediction
// ---------------------------------------------------------------------------

// Geometry of one run and its scratch buffers; the buffers are released whatever way
// the run ends.
struct AILayers::TileRun {
  image_template<float> source;
  int T = 0, K = 1, Sf = 0, Tf = 0, M = 0, R = 0, Q = 0;
  bool nonDestructive = false;

  image_template<float> tile{};      // Tf × Tf × C, allocated at the first tile, reused
  image_template<float> reduced{};   // T × T × C, K ≥ 2 only
  image_template<float> residue{};   // Tf × Tf × C, non-destructive mode only
  image_template<float> patch{};     // upsampled network answer, K ≥ 2 only

  ~TileRun() {
    releaseImage(tile);
    releaseImage(reduced);
    releaseImage(residue);
    releaseImage(patch);
  }

  // Copies the tile with origin (x0, y0) out of the source; outside the image the tile
  // continues the nearest edge pixel.
  void cut(int x0, int y0) {
    const int W = source.width, H = source.height, C = source.numChannels;
    const int left = std::clamp(-x0, 0, Tf);
    const int inside = std::clamp(W - x0, 0, Tf) - left;
    const int right = Tf - left - inside;
    for (int j = 0; j < Tf; ++j) {
      const int sy = std::clamp(y0 + j, 0, H - 1);
      const float* row = source.data + static_cast<size_t>(sy) * W * C;
      float* dst = tile.data + static_cast<size_t>(j) * Tf * C;
      repeatArray3(row, C, dst, left);
      std::memcpy(dst + static_cast<size_t>(left) * C, row + static_cast<size_t>(x0 + left) * C,
                  static_cast<size_t>(inside) * C * sizeof(float));
      repeatArray3(row + static_cast<size_t>(W - 1) * C, C, dst + static_cast<size_t>(left + inside) * C, right);
    }
  }
};

image_template<float> AILayers::predictByTilesImageFloat(image_template<float> image, int tileSize, int stride,
                                                         int factor, TileProgressFunction progress, void* opaque) {
  log("*predictByTilesImageFloat start");
  EnterGuard guard(enterCount);
  if (!modelLogic) {
    releaseImage(outputImage);
    return {};
  }
  try {
    image_template<float> result = runTiles(image, tileSize, stride, factor, progress, opaque);
    if (!result.data) releaseImage(outputImage);
    return result;
  } catch (const std::exception& e) {
    appendError(std::string("Exception in predictByTilesImageFloat: ") + e.what());
    log(std::string("Exception in predictByTilesImageFloat: ") + e.what());
  } catch (...) {
    appendError("Exception in predictByTilesImageFloat: unknown exception");
    log("Exception in predictByTilesImageFloat: unknown exception");
  }
  releaseImage(outputImage);
  return {};
}

float* AILayers::predictByTilesFloat(float* data, int width, int height, int channels, int tileSize, int stride,
                                     int factor, TileProgressFunction progress, void* opaque) {
  image_template<float> in{width, height, channels, data};
  return predictByTilesImageFloat(in, tileSize, stride, factor, progress, opaque).data;
}

// Rejects arguments that would divide by zero, overflow the tile geometry or read
// through a null image; the engine never passes them, other callers of the library may.
bool AILayers::checkTileArguments(image_template<float> image, int tileSize, int stride, int factor) {
  const int64_t K = std::abs(static_cast<int64_t>(factor));
  const bool valid = image.data && image.width > 0 && image.height > 0 && image.numChannels > 0 && tileSize > 0 &&
                     stride > 0 && stride <= tileSize && K >= 1 &&
                     tileSize * K <= std::numeric_limits<int>::max() / 4;
  if (valid) return true;
  const std::string text = "predictByTilesImageFloat: invalid arguments: image " + image.shape() + ", tile size " +
                           std::to_string(tileSize) + ", stride " + std::to_string(stride) + ", factor " +
                           std::to_string(factor);
  appendError(text + "\n");
  log(text);
  return false;
}

// Runs every tile; an empty result means failure or cancel (the caller then drops the
// output image). Exceptions other than the back end's pass to the caller.
image_template<float> AILayers::runTiles(image_template<float> image, int tileSize, int stride, int factor,
                                         TileProgressFunction progress, void* opaque) {
  if (!checkTileArguments(image, tileSize, stride, factor)) return {};
  TileRun run;
  run.source = image;
  run.T = tileSize;
  run.K = std::abs(factor);
  run.nonDestructive = factor < 0;
  run.Sf = stride * run.K;
  run.Tf = tileSize * run.K;
  run.M = (run.Tf - run.Sf) / 2;
  // Integer ceilings: R·Sf ≥ H and Q·Sf ≥ W must hold exactly, or the last cores would leave a gap.
  run.R = (image.height + run.Sf - 1) / run.Sf;
  run.Q = (image.width + run.Sf - 1) / run.Sf;
  const float unit = static_cast<float>(run.R * run.Q) / 100.0f;

  int started = 0;
  for (int r = 0; r < run.R; ++r) {
    for (int q = 0; q < run.Q; ++q) {
      if (!run.tile.data && !run.tile.allocate(run.Tf, run.Tf, image.numChannels)) {
        failNotEnoughRam();
        return {};
      }
      if (progress) {
        if (progress(opaque, static_cast<float>(started) / unit)) return {};
        ++started;
      }
      run.cut(q * run.Sf - run.M, r * run.Sf - run.M);
      if (!processTile(run, r, q)) return {};
    }
  }
  releaseImage(run.tile);
  if (progress) progress(opaque, 100.0f);
  storeCompletedRun();
  log("PredictByTilesImageFloat Done, returning " + std::to_string(outputImage.data[0]));
  return outputImage;
}

// Reduces the cut tile, runs the network on it, enlarges the answer and pastes its core.
bool AILayers::processTile(TileRun& run, int r, int q) {
  const int T = run.T, K = run.K;
  image_template<float> input = run.tile;
  if (K >= 2) {
    if (run.nonDestructive)
      imageNonDestructiveDownscale(run.tile, K, run.reduced, run.residue);
    else
      imageDownscale(run.tile, K, run.reduced);
    if (!run.reduced.data || (run.nonDestructive && !run.residue.data)) {
      failNotEnoughRam();
      return false;
    }
    input = run.reduced;
  }

  modelLogic->invalidateCache();
  log("*** Processing tile " + std::to_string(q) + "x" + std::to_string(r));
  image_template<float> answer{};
  try {
    answer = modelLogic->runModel(input.data, T, T, input.numChannels);
  } catch (const std::exception& e) {
    appendError(std::string("Exception in runModel ") + e.what());
    log("PredictByTilesImageFloat exception! Quitting");
    return false;
  }
  releaseImage(run.reduced);

  if (answer.numChannels == 0 || !answer.data) {
    appendError("\nModel returned 0 channels\n");
    log("PredictByTilesImageFloat Model returned 0 channels");
    return false;
  }
  // The core is read at (M, M) of a Tf × Tf patch: a network that changes the size
  // would make the paste read outside the answer.
  if (answer.width != T || answer.height != T) {
    const std::string text = "Model returned an output of " + answer.shape() + " for a tile of " +
                             std::to_string(T) + "x" + std::to_string(T);
    appendError("\n" + text + "\n");
    log("PredictByTilesImageFloat " + text);
    return false;
  }

  image_template<float> patch = answer;
  if (K >= 2) {
    run.patch = imageArrNonDestructiveUpsample(answer, run.residue, K);
    releaseImage(run.residue);
    if (!run.patch.data) {
      failNotEnoughRam();
      return false;
    }
    patch = run.patch;
  }
  if (!outputImage.realloc(run.source.width, run.source.height, patch.numChannels)) {
    failNotEnoughRam();
    return false;
  }
  pasteCore(run, patch, r, q);
  releaseImage(run.patch);
  return true;
}

// Keeps the central Sf × Sf of the patch, clipped at the right and bottom image border.
void AILayers::pasteCore(const TileRun& run, image_template<float> patch, int r, int q) {
  const int xc = q * run.Sf, yc = r * run.Sf;
  const int w = std::min(run.Sf, outputImage.width - xc);
  const int h = std::min(run.Sf, outputImage.height - yc);
  imagePasteRectangle(outputImage, patch, xc, yc, w, h, run.M, run.M);
}

void AILayers::storeCompletedRun() {
  ++tilesSplit;
  setToReg(kSettingsSection, "tilessplit", std::to_string(tilesSplit));
  int deviceCount = 0;
  setToReg(kSettingsSection, "Device", modelLogic->getNNEngineInformation(settingsGroup.c_str(), &deviceCount));
}
