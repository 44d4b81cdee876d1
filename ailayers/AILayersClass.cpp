// AILayers: model wrapper and tiled prediction.
//
// Sections:
//   1. Run count, temp log
//   2. Construction, settings, model management
//   3. Information and error texts
//   4. Single-shot predictions
//   5. Tiled prediction: the run, reducing each tile from the source, writing its core
#include "AILayersClass.h"
#include "diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ModelLogic.h"
#include "guided_upscale.h"
#include "parallel_for.h"
#include "NNOpenCL.h"
#include "settings.h"
#include "stopwatch.h"

namespace {

const char* const kSettingsSection = "AILayers";
const char* const kNotEnoughRamText =
    "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n";
const char* const kNotEnoughRamLog =
    "Not enough RAM to process the image. Please try to downscale the image or add more ram";

// ---------------------------------------------------------------------------
// 1. Run count, temp log
// ---------------------------------------------------------------------------

// Counts a run in progress for its lifetime. Runs of different wrappers share no state (each
// owns its model, buffers and output), so they go ahead side by side: hosts drive one engine
// per thread.
class EnterGuard {
 public:
  explicit EnterGuard(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~EnterGuard() { count_.fetch_sub(1); }
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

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

AILayers::AILayers(int deviceIndex, const std::string& modelName, ModelSystem modelSystem, ErrorState* errors) {
  if (modelSystem == OpenCL) modelLogic = std::make_unique<ModelLogicOpenCL>(deviceIndex, modelName, errors);
  if (!modelLogic) appendError("AILayersClass: modelLogic is null!");
}

AILayers::~AILayers() = default;

void AILayers::initializeAILayers(const std::string& group) {
  tilesSplit = getFromRegInt(kSettingsSection, "tilessplit", 0);
  logging = getFromRegInt(kSettingsSection, "logging", 0) != 0;
  settingsGroup = group;
  // The back end takes the group with each information request; it keeps no copy.
  if (!modelLogic) logDiagnostic("AILayers::initializeAILayers - modelLogicNotInitialized!");
}

float AILayers::getAILayersVersion() {
  log("*** Checking version...");
  return std::stof(LM_VERSION);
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

void AILayers::deallocateImage() {
  outputImage.reset();
  reducedSource.reset();
  for (owned_image<float>& input : reservedInputs) input.reset();
}

bool AILayers::reserveTileInputs(int tileSize, int channels) {
  for (owned_image<float>& input : reservedInputs) {
    if (!input.realloc(tileSize, tileSize, channels)) return false;
    // One write per page; the run writes every element before it reads one.
    auto* bytes = reinterpret_cast<volatile char*>(input.data());
    const size_t size = (input.view().elementCount() + static_cast<size_t>(channels)) * sizeof(float);
    for (size_t b = 0; b < size; b += 4096) bytes[b] = 0;
  }
  return true;
}

bool AILayers::reserveReducedSource(int width, int height, int channels, int k) {
  assert(k >= 1 && "the reduction factor must be at least 1");
  reducedRows = 0;
  reducedFrom = nullptr;
  reducedFactor = k;
  return reducedSource.allocate(width / k, height / k, channels);
}

void AILayers::reduceSourceRows(image_template<float> source, int rowBegin, int rowEnd) {
  const int k = reducedFactor;
  const image_template<float> grid = reducedSource.view();
  if (!grid.data || rowBegin % k != 0) return;
  const int first = rowBegin / k, last = std::min(rowEnd / k, grid.height);
  if (first >= last) return;
  try {
    imageDownscaleClamped(source, 0, 0, k, grid, first, last);
  } catch (const std::bad_alloc&) {
    return;  // rows missing: the run reduces the source itself
  }
  reducedFrom = source.data;
  reducedRows += last - first;
}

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

int AILayers::getInputChannelCount() { return modelLogic ? modelLogic->getInputChannelCount() : 3; }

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

std::unique_ptr<float[]> AILayers::predict(const float* data, int width, int height, int channels, bool flag) {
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

// Geometry of one run and its two network inputs. A tile is never cut out at full
// resolution: its network input is reduced straight from the source (edge pixels repeated
// outside it), and only its kept core is enlarged, into the output in place.
struct AILayers::TileRun {
  image_template<float> source;
  int T = 0, K = 1, Sf = 0, Tf = 0, M = 0, R = 0, Q = 0;
  bool nonDestructive = false;
  // Cores enlarged along the photo's edges (the fast guided filter) instead of bilinearly.
  bool guided = false;
  GuidedFilterParameters guide{};
  // Where the enlarged cores go: the output image, or with bands only these bands.
  const OutputBandFunction* bands = nullptr;
  // Network inputs (T × T × C) of tile n in reduced[n % 2]: while the network runs on one,
  // the next tile is reduced into the other.
  owned_image<float> reduced[2];
  // The source's whole K × K boxes from (0, 0), when every tile's corner lies on that grid
  // and the tiles overlap: each tile then copies them instead of summing the source again.
  owned_image<float> grid;
  // Set by any worker that could not get its few rows of scratch memory.
  mutable std::atomic<bool> outOfMemory{false};

  int tiles() const { return R * Q; }
  image_template<float> input(int n) const { return reduced[n % 2].view(); }

  // Tile n's network input on every core. Rows whose boxes lie wholly above or below the
  // source only copy the row before, so the rows are shared out by the ones that are summed:
  // an even split would give one core most of a tile that hangs over the border.
  void reduceOnEveryCore(int n) const {
    const int y0 = (n / Q) * Sf - M;
    const int first = std::clamp(-y0 / K, 0, T - 1);
    const int last = std::clamp((source.height - 1 - y0) / K, first, T - 1);
    const int summed = last - first + 1;
    parallelFor(summed, [&](int begin, int end) {
      reduce(n, begin == 0 ? 0 : first + begin, end == summed ? T : first + end);
    });
  }

  // The grid on every core, when it pays: with two tiles or more (their inputs overlap, so
  // they would read much of the source twice) and a tile corner on the grid. Without the
  // memory for it the tiles are reduced from the source.
  void reduceSourceOnce() {
    if (K < 2 || M % K != 0 || grid.data() || tiles() < 2) return;
    const int width = source.width / K, height = source.height / K;
    if (width == 0 || height == 0 || !grid.allocate(width, height, source.numChannels)) return;
    std::atomic<bool> incomplete{false};
    parallelFor(height, [&](int begin, int end) {
      try {
        imageDownscaleClamped(source, 0, 0, K, grid.view(), begin, end);
      } catch (const std::bad_alloc&) {
        incomplete = true;
      }
    });
    if (incomplete) grid.reset();
  }

  // Rows rowBegin … rowEnd − 1 of tile n's network input.
  void reduce(int n, int rowBegin, int rowEnd) const {
    const int x0 = (n % Q) * Sf - M, y0 = (n / Q) * Sf - M;
    try {
      imageDownscaleClamped(source, x0, y0, K, input(n), rowBegin, rowEnd, grid.view());
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
};

image_template<float> AILayers::predictByTilesImageFloat(image_template<float> image, int tileSize, int stride,
                                                         int factor, TileProgressFunction progress, void* opaque) {
  if (runTilesGuarded(image, tileSize, stride, factor, progress, opaque, nullptr)) return outputImage.view();
  return {};
}

bool AILayers::predictByTilesBands(image_template<float> image, int tileSize, int stride, int factor,
                                   TileProgressFunction progress, void* opaque, const OutputBandFunction& bands) {
  return runTilesGuarded(image, tileSize, stride, factor, progress, opaque, &bands);
}

bool AILayers::runTilesGuarded(image_template<float> image, int tileSize, int stride, int factor,
                               TileProgressFunction progress, void* opaque, const OutputBandFunction* bands) {
  log("*predictByTilesImageFloat start");
  EnterGuard guard(enterCount);
  // A run in bands leaves no output of an earlier run, and a failed run none at all (below).
  if (bands) outputImage.reset();
  if (modelLogic && checkTileArguments(image, tileSize, stride, factor)) try {
      TileRun run;
      run.source = image;
      run.bands = bands;
      run.T = tileSize;
      run.K = std::abs(factor);
      run.nonDestructive = factor < 0 && run.K >= 2;
      run.guided = guidedEnlargement && !run.nonDestructive;
      run.guide = guidedParameters;
      run.Sf = stride * run.K;
      run.Tf = tileSize * run.K;
      run.M = (run.Tf - run.Sf) / 2;
      // Integer ceilings: R·Sf ≥ H and Q·Sf ≥ W must hold exactly, or the last cores would leave a gap.
      run.R = (image.height + run.Sf - 1) / run.Sf;
      run.Q = (image.width + run.Sf - 1) / run.Sf;
      if (runTiles(run, progress, opaque)) return true;
    } catch (const std::exception& e) {
      appendError(std::string("Exception in predictByTilesImageFloat: ") + e.what());
      log(std::string("Exception in predictByTilesImageFloat: ") + e.what());
    } catch (...) {
      appendError("Exception in predictByTilesImageFloat: unknown exception");
      log("Exception in predictByTilesImageFloat: unknown exception");
    }
  outputImage.reset();
  return false;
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
                     stride > 0 && stride <= tileSize && K >= 1 && tileSize * K <= std::numeric_limits<int>::max() / 4;
  if (valid) return true;
  const std::string text = "predictByTilesImageFloat: invalid arguments: image " + image.shape() + ", tile size " +
                           std::to_string(tileSize) + ", stride " + std::to_string(stride) + ", factor " +
                           std::to_string(factor);
  appendError(text + "\n");
  log(text);
  return false;
}

// Runs every tile; false means failure or cancel (the caller then drops the output image).
// Exceptions other than the back end's pass to the caller.
bool AILayers::runTiles(TileRun& run, TileProgressFunction progress, void* opaque) {
  takeReservations(run);
  const int tiles = run.tiles();
  networkSeconds = 0.0;
  tileCount = 0;
  const float unit = static_cast<float>(tiles) / 100.0f;
  for (int b = 0; b < std::min(tiles, 2); ++b) {
    if (!run.reduced[b].data() && !run.reduced[b].allocate(run.T, run.T, run.source.numChannels)) {
      failNotEnoughRam();
      return false;
    }
  }

  std::future<void> next;  // the next tile's input, reduced while the network runs (declared after run: joined first)
  for (int n = 0; n < tiles; ++n) {
    if (progress && progress(opaque, static_cast<float>(n) / unit)) return false;
    if (n == 0) {
      run.reduceSourceOnce();
      run.reduceOnEveryCore(0);
    } else
      next.get();
    if (n + 1 < tiles) next = std::async(std::launch::async, [&run, n] { run.reduce(n + 1, 0, run.T); });
    if (!processTile(run, n)) return false;
    if (run.outOfMemory) {
      failNotEnoughRam();
      return false;
    }
  }
  run.reduced[0].reset();
  run.reduced[1].reset();
  if (progress) progress(opaque, 100.0f);
  storeCompletedRun();
  log(run.bands ? std::string("PredictByTilesImageFloat Done, in bands")
                : "PredictByTilesImageFloat Done, returning " + std::to_string(outputImage.data()[0]));
  return true;
}

// Hands the reservations to the run: the tile inputs of reserveTileInputs when their shape is
// the run's, the reduction of reserveReducedSource when it was made whole from this run's
// source by its factor on its grid. Drops them in any case.
void AILayers::takeReservations(TileRun& run) {
  for (int b = 0; b < 2; ++b) {
    const image_template<float> input = reservedInputs[b].view();
    if (input.width == run.T && input.height == run.T && input.numChannels == run.source.numChannels)
      run.reduced[b] = std::move(reservedInputs[b]);
    reservedInputs[b].reset();
  }
  const image_template<float> source = run.source, grid = reducedSource.view();
  const bool whole = grid.data && reducedFactor == run.K && run.M % run.K == 0 && reducedFrom == source.data &&
                     grid.width == source.width / run.K && grid.height == source.height / run.K &&
                     grid.numChannels == source.numChannels && reducedRows == grid.height;
  if (whole) run.grid = std::move(reducedSource);
  reducedSource.reset();
  reducedFrom = nullptr;
}

// Runs the network on tile n's input and writes the enlarged core of its answer.
bool AILayers::processTile(TileRun& run, int n) {
  const int T = run.T;
  const image_template<float> input = run.input(n);
  modelLogic->invalidateCache();
  log("*** Processing tile " + std::to_string(n % run.Q) + "x" + std::to_string(n / run.Q));
  image_template<float> answer{};
  const Stopwatch network;
  try {
    answer = modelLogic->runModel(input.data, T, T, input.numChannels);
    networkSeconds += network.seconds();
    ++tileCount;
  } catch (const std::exception& e) {
    appendError(std::string("Exception in runModel ") + e.what());
    log("PredictByTilesImageFloat exception! Quitting");
    return false;
  }

  if (answer.numChannels == 0 || !answer.data) {
    appendError("\nModel returned 0 channels\n");
    log("PredictByTilesImageFloat Model returned 0 channels");
    return false;
  }
  // The core is read at (M, M) of the enlarged answer: a network that changes the size
  // would make the enlargement read outside it.
  if (answer.width != T || answer.height != T) {
    const std::string text = "Model returned an output of " + answer.shape() + " for a tile of " + std::to_string(T) +
                             "x" + std::to_string(T);
    appendError("\n" + text + "\n");
    log("PredictByTilesImageFloat " + text);
    return false;
  }
  if (run.outOfMemory ||
      (!run.bands && !outputImage.realloc(run.source.width, run.source.height, answer.numChannels))) {
    failNotEnoughRam();
    return false;
  }
  writeCore(run, answer, input, n);
  return true;
}

namespace {

// The square of network pixels whose guided coefficients a tile's core reads: the bilinear
// taps of its full-resolution pixels M … M + Sf − 1 (as imageUpscaleBilinearRect places them,
// one pixel more on each side), or the core itself without enlargement.
struct CoefficientSquare {
  int origin, size;
};

CoefficientSquare coefficientSquare(int T, int K, int M, int Sf) {
  if (K == 1) return {M, Sf};
  const float scale = static_cast<float>(T) / static_cast<float>(T * K);
  const auto tap = [&](int j) { return static_cast<int>(std::floor(static_cast<float>(j) * scale - 0.25f)); };
  const int first = std::max(tap(M) - 1, 0), last = std::min(tap(M + Sf - 1) + 2, T - 1);
  return {first, last - first + 1};
}

// Pixels 0 … w − 1 of one core row: q = a · luma + b per channel, clamped to 0 … 1 (the answer's
// channels are class probabilities; NaN gives 0). b is read from out and overwritten; luma
// holds w · Cout elements of scratch. The luma goes out once per element first, so that the
// model itself runs over contiguous elements, four at a time.
void applyGuided(const float* slope, const float* photo, int w, int C, int Cout, float* luma, float* out) {
  for (int x = 0; x < w; ++x) {
    const float I = guideLuma(photo + static_cast<size_t>(x) * C, C);
    float* l = luma + static_cast<size_t>(x) * Cout;
    if (Cout == 3)
      l[0] = l[1] = l[2] = I;
    else
      for (int c = 0; c < Cout; ++c) l[c] = I;
  }
  const size_t elements = static_cast<size_t>(w) * Cout;
  size_t e = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  for (; e + 4 <= elements; e += 4) {
    const __m128 q = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(slope + e), _mm_loadu_ps(luma + e)), _mm_loadu_ps(out + e));
    _mm_storeu_ps(out + e, _mm_min_ps(_mm_max_ps(q, zero), one));  // max(NaN, 0) is 0
  }
#endif
  for (; e < elements; ++e) {
    const float q = slope[e] * luma[e] + out[e];
    const float kept = q > 0.0f ? q : 0.0f;
    out[e] = kept < 1.0f ? kept : 1.0f;
  }
}

}  // namespace

// Writes the central Sf × Sf of the answer enlarged to Tf × Tf (clipped at the right and
// bottom image border) at its place in the output, or band by band to run.bands. In the
// non-destructive mode the detail the reduction lost is put back: enlarged answer − (enlarged
// input − source). Guided, the answer's coefficients on the reduced photo are enlarged instead
// and applied to the photo itself.
void AILayers::writeCore(const TileRun& run, image_template<float> answer, image_template<float> input, int n) {
  const image_template<float> source = run.source;
  const int xc = (n % run.Q) * run.Sf, yc = (n / run.Q) * run.Sf;
  const int w = std::min(run.Sf, source.width - xc);
  const int h = std::min(run.Sf, source.height - yc);
  const int C = source.numChannels, Cout = answer.numChannels, shared = std::min(C, Cout);
  const int T = run.T, Tf = run.Tf, M = run.M, K = run.K;
  // Every band of the core enlarges the same columns.
  BilinearColumns columns;
  // Guided: a and b of the core's network pixels, a square of them from (origin, origin) in the tile.
  const CoefficientSquare square = coefficientSquare(T, K, M, run.Sf);
  std::vector<float> slopes, offsets;
  image_template<float> slope{}, offset{};
  try {
    if (run.guided) {
      const size_t elements = static_cast<size_t>(square.size) * square.size * Cout;
      slopes.resize(elements);
      offsets.resize(elements);
      slope = {square.size, square.size, Cout, slopes.data()};
      offset = {square.size, square.size, Cout, offsets.data()};
      guidedCoefficients(input, answer, run.guide, square.origin, square.origin, slope, offset);
    }
    if (K > 1 && run.guided)
      columns = bilinearColumns(square.size, square.size * K, Cout, M - square.origin * K, w);
    else if (K > 1)
      columns = bilinearColumns(T, Tf, Cout, M, w);
  } catch (const std::bad_alloc&) {
    run.outOfMemory = true;
    return;
  }
  const BilinearColumns* inputColumns = C == Cout ? &columns : nullptr;
  // Rows y … y + rows − 1 of the core, guided: the coefficients' square enlarged as a part of
  // the tile (same scale and taps), so its pixel (M − origin·K, …) is the tile's (M, …).
  const auto writeGuidedRows = [&](int y, int rows, float* out, size_t outStride, float* scratch) {
    float* enlargedSlope = scratch;
    float* luma = scratch + static_cast<size_t>(w) * Cout;
    const int left = M - square.origin * K, size = square.size;
    for (int r = 0; r < rows; ++r, out += outStride) {
      const int row = M + y + r - square.origin * K;
      const float* photo = source.data + (static_cast<size_t>(yc + y + r) * source.width + xc) * C;
      if (K == 1) {
        const size_t at = (static_cast<size_t>(row) * size + left) * Cout;
        std::memcpy(out, offset.data + at, static_cast<size_t>(w) * Cout * sizeof(float));
        applyGuided(slope.data + at, photo, w, C, Cout, luma, out);
        continue;
      }
      imageUpscaleBilinearRect(slope.data, size, size, size * K, size * K, Cout, left, row, w, 1, enlargedSlope, 0,
                               &columns);
      imageUpscaleBilinearRect(offset.data, size, size, size * K, size * K, Cout, left, row, w, 1, out, 0, &columns);
      applyGuided(enlargedSlope, photo, w, C, Cout, luma, out);
    }
  };
  // Rows y … y + rows − 1 of the core, final, at out with rows outStride elements apart.
  const auto writeRows = [&](int y, int rows, float* out, size_t outStride, float* enlargedInput) {
    if (run.guided) {
      writeGuidedRows(y, rows, out, outStride, enlargedInput);
      return;
    }
    if (K > 1 && !run.nonDestructive) {
      imageUpscaleBilinearRect(answer.data, T, T, Tf, Tf, Cout, M, M + y, w, rows, out, outStride, &columns);
      return;
    }
    for (int r = 0; r < rows; ++r, out += outStride) {
      if (K == 1) {
        const float* core = answer.data + (static_cast<size_t>(M + y + r) * T + M) * Cout;
        std::memcpy(out, core, static_cast<size_t>(w) * Cout * sizeof(float));
        continue;
      }
      imageUpscaleBilinearRect(answer.data, T, T, Tf, Tf, Cout, M, M + y + r, w, 1, out, 0, &columns);
      imageUpscaleBilinearRect(input.data, T, T, Tf, Tf, C, M, M + y + r, w, 1, enlargedInput, 0, inputColumns);
      const float* src = source.data + (static_cast<size_t>(yc + y + r) * source.width + xc) * C;
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < shared; ++c) {
          const float residue = enlargedInput[static_cast<size_t>(x) * C + c] - src[static_cast<size_t>(x) * C + c];
          out[static_cast<size_t>(x) * Cout + c] -= residue;
        }
    }
  };
  // Bands small enough to stay in the cache for run.bands (8 rows of 6000 pixels: 576 KB);
  // into the output, the whole part of the core at once.
  const int band = run.bands ? 8 : h;
  const image_template<float> output = outputImage.view();
  const size_t outStride = static_cast<size_t>(output.width) * Cout, bandStride = static_cast<size_t>(w) * Cout;
  // One row of the enlarged input (non-destructive), or of the enlarged slopes and the luma (guided).
  const size_t rowScratch = run.guided ? 2 * bandStride : run.nonDestructive ? static_cast<size_t>(w) * C : 0;
  parallelFor(h, [&](int begin, int end) {
    std::vector<float> enlargedInput, bandPixels;
    try {
      enlargedInput.resize(rowScratch);
      bandPixels.resize(run.bands ? bandStride * band : 0);
    } catch (const std::bad_alloc&) {
      run.outOfMemory = true;
      return;
    }
    for (int bandBegin = begin; bandBegin < end; bandBegin += band) {
      const int rows = std::min(end, bandBegin + band) - bandBegin;
      if (!run.bands) {
        float* out = output.data + static_cast<size_t>(yc + bandBegin) * outStride + static_cast<size_t>(xc) * Cout;
        writeRows(bandBegin, rows, out, outStride, enlargedInput.data());
        continue;
      }
      writeRows(bandBegin, rows, bandPixels.data(), bandStride, enlargedInput.data());
      (*run.bands)(OutputBand{bandPixels.data(), bandStride, Cout, xc, yc + bandBegin, w, rows});
    }
  });
}

void AILayers::storeCompletedRun() {
  // Under the settings lock: runs in other engines and processes count too.
  tilesSplit = incrementRegInt(kSettingsSection, "tilessplit");
  int deviceCount = 0;
  setToReg(kSettingsSection, "Device", modelLogic->getNNEngineInformation(settingsGroup.c_str(), &deviceCount));
}
