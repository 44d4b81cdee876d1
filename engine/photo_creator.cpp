// The skin-mask engine.
//
// Sections:
//   1. Mask formula and worker ranges
//   2. Workers: skin mask and preview
//   3. PhotoCreator: construction, buffers, UpdateImage
//   4. Output compositions and saving
//   5. Settings JSON
#include "photo_creator.h"
#include "diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu_features.h"
#include "network_scale.h"
#include "parallel_for.h"
#include "settings.h"
#include "settings_json.h"
#if defined(LM_X86_AVX)
#include <immintrin.h>
#endif

using json = nlohmann::json;

namespace {
constexpr int kWorkers = 10;
// The settings-group key of photoEdges: "photo" or "smooth".
const char* const kEdgesKey = "edges";
// The networks cannot read an image narrower than this.
constexpr int kSmallestSide = 5;

// Runs fn(begin, end) over the pixel indices of the image in whole rows, on every core.
template <typename Fn>
void forEachPixelRange(const image_template<float>& image, Fn fn) {
  const size_t width = static_cast<size_t>(image.width);
  parallelFor(image.height, [&](int firstRow, int endRow) { fn(firstRow * width, endRow * width); });
}
}  // namespace

const char* const skinItems[4] = {"Face", "Body", "All Skin", "Separate"};

// ---------------------------------------------------------------------------------------------
// 1. Mask formula and worker ranges
// ---------------------------------------------------------------------------------------------

int skinMaskValue(float o0, float o1, float o2, int skinType, float a) {
  const float d1 = o1 - o0;
  const float d2 = o2 - o0;
  const float h = a * 0.5f;
  float value = 0.0f;
  switch (skinType) {
    case 0: value = (d2 / -1.4f + d1 - 0.7f + h) * 765.0f; break;
    case 1: value = (d1 * -0.5f + d2 - 0.5f + h) * 765.0f; break;
    case 2: value = ((d1 + d2) * 0.5f + h) * 765.0f; break;
    case 3: {
      const float threshold = a * -1.2f * 0.5f + 0.9f;
      if (d1 > threshold && d1 > d2) return 255;
      return d2 > threshold ? 127 : 0;
    }
    default: return -1;
  }
  // Truncation toward zero, then the byte range; NaN counts as 0.
  if (!(value >= 1.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<int>(value);
}

int maskWorkerCount() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kWorkers); }

WorkerRange workerRange(int64_t count, int worker, int workers) {
  const int64_t chunk = (count + workers - 1) / workers;
  const int64_t begin = std::min<int64_t>(worker * chunk, count);
  return {begin, std::min<int64_t>(begin + chunk, count)};
}

// ---------------------------------------------------------------------------------------------
// 2. Workers
// ---------------------------------------------------------------------------------------------

void ElementThreadSkinMask::run() {
  if (networkOutput) thread = std::thread(&ElementThreadSkinMask::work, this);
}

namespace {
#if defined(__SSE2__)
// Channels 0, 1 and 2 of the four 3-channel pixels at o.
inline void channelsOf4(const float* o, __m128& c0, __m128& c1, __m128& c2) {
  const __m128 m03 = _mm_loadu_ps(o), m14 = _mm_loadu_ps(o + 4), m25 = _mm_loadu_ps(o + 8);
  const __m128 xy = _mm_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));  // c0 and c1 of pixels 2, 3
  const __m128 yz = _mm_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));  // c1 and c2 of pixels 0, 1
  c0 = _mm_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
  c1 = _mm_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));
  c2 = _mm_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1));
}

// Mask pixels [p, count) of skin types 0..2 four at a time, each lane with skinMaskValue's
// operations in its order (equal byte for byte); returns the first pixel it left.
int64_t skinMaskRange4(const float* networkOutput, uint8_t* skinMask, int64_t p, int64_t count, int skinType,
                       float alpha) {
  const __m128 h = _mm_set1_ps(alpha * 0.5f);
  for (; p + 4 <= count; p += 4) {
    __m128 o0, o1, o2;
    channelsOf4(networkOutput + p * 3, o0, o1, o2);
    const __m128 d1 = _mm_sub_ps(o1, o0), d2 = _mm_sub_ps(o2, o0);
    __m128 value;
    if (skinType == 0)
      value = _mm_add_ps(_mm_sub_ps(_mm_add_ps(_mm_div_ps(d2, _mm_set1_ps(-1.4f)), d1), _mm_set1_ps(0.7f)), h);
    else if (skinType == 1)
      value = _mm_add_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(d1, _mm_set1_ps(-0.5f)), d2), _mm_set1_ps(0.5f)), h);
    else
      value = _mm_add_ps(_mm_mul_ps(_mm_add_ps(d1, d2), _mm_set1_ps(0.5f)), h);
    value = _mm_mul_ps(value, _mm_set1_ps(765.0f));
    // Below 1 and NaN give 0, from 255 on 255, truncation between.
    const __m128 kept = _mm_and_ps(_mm_cmpge_ps(value, _mm_set1_ps(1.0f)), value);
    const __m128i bytes = _mm_cvttps_epi32(_mm_min_ps(kept, _mm_set1_ps(255.0f)));
    const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(bytes, bytes), _mm_setzero_si128()));
    std::memcpy(skinMask + p, &packed, 4);
  }
  return p;
}
#endif

#if defined(LM_X86_AVX)
// The same eight at a time where the processor has AVX (cpuHasAvx): each 128-bit half holds
// four pixels as above, with the same operations.
__attribute__((target("avx"))) int64_t skinMaskRange8(const float* networkOutput, uint8_t* skinMask, int64_t count,
                                                      int skinType, float alpha) {
  const __m256 h = _mm256_set1_ps(alpha * 0.5f);
  int64_t p = 0;
  for (; p + 8 <= count; p += 8) {
    const float* o = networkOutput + p * 3;
    const __m256 m03 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(o)), _mm_loadu_ps(o + 12), 1);
    const __m256 m14 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(o + 4)), _mm_loadu_ps(o + 16), 1);
    const __m256 m25 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(o + 8)), _mm_loadu_ps(o + 20), 1);
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    const __m256 o0 = _mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
    const __m256 d1 = _mm256_sub_ps(_mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)), o0);
    const __m256 d2 = _mm256_sub_ps(_mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1)), o0);
    __m256 value;
    if (skinType == 0)
      value = _mm256_add_ps(
          _mm256_sub_ps(_mm256_add_ps(_mm256_div_ps(d2, _mm256_set1_ps(-1.4f)), d1), _mm256_set1_ps(0.7f)), h);
    else if (skinType == 1)
      value = _mm256_add_ps(
          _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(d1, _mm256_set1_ps(-0.5f)), d2), _mm256_set1_ps(0.5f)), h);
    else
      value = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(d1, d2), _mm256_set1_ps(0.5f)), h);
    value = _mm256_mul_ps(value, _mm256_set1_ps(765.0f));
    const __m256 kept = _mm256_and_ps(_mm256_cmp_ps(value, _mm256_set1_ps(1.0f), _CMP_GE_OQ), value);
    const __m256i bytes = _mm256_cvttps_epi32(_mm256_min_ps(kept, _mm256_set1_ps(255.0f)));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(bytes), _mm256_extractf128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(skinMask + p), _mm_packus_epi16(words, _mm_setzero_si128()));
  }
  return p;
}
#endif

// Mask pixels [0, count) from the network output's pixels from networkOutput on; a skin type
// outside 0..3 leaves them.
void skinMaskRange(const float* networkOutput, uint8_t* skinMask, int64_t count, int skinType, float alpha) {
  int64_t p = 0;
#if defined(LM_X86_AVX)
  if (skinType >= 0 && skinType <= 2 && cpuHasAvx())
    p = skinMaskRange8(networkOutput, skinMask, count, skinType, alpha);
#endif
#if defined(__SSE2__)
  if (skinType >= 0 && skinType <= 2) p = skinMaskRange4(networkOutput, skinMask, p, count, skinType, alpha);
#endif
  for (; p < count; ++p) {
    const float* o = networkOutput + p * 3;
    const int value = skinMaskValue(o[0], o[1], o[2], skinType, alpha);
    if (value >= 0) skinMask[p] = static_cast<uint8_t>(value);
  }
}
}  // namespace

void ElementThreadSkinMask::work() {
  skinMaskRange(networkOutput + first * 3, skinMask + first, end - first, skinType, alpha);
}

void ElementThreadBrushChar::run() { thread = std::thread(&ElementThreadBrushChar::work, this); }

// Each preview pixel shows the green channel averaged over its source cell: grey where the
// kept skin is, red elsewhere. The masks are sampled at the cell's top-left pixel.
void ElementThreadBrushChar::work() {
  const int W = source->width, H = source->height;
  const int PW = preview->width, PH = preview->height;
  int rowBegin = PH > 1 ? static_cast<int>(static_cast<int64_t>(firstRow) * (H - 1) / (PH - 1)) : 0;
  for (int y = firstRow; y < endRow; ++y) {
    const int rowEnd = previewCellEnd(H, PH, y);
    int columnBegin = 0;
    for (int x = 0; x < PW; ++x) {
      const int columnEnd = previewCellEnd(W, PW, x);
      float green = 0.0f;
      for (int sy = rowBegin; sy < rowEnd; ++sy)
        for (int sx = columnBegin; sx < columnEnd; ++sx)
          green += source->data[(static_cast<size_t>(sy) * W + sx) * 3 + 1];
      green /= static_cast<float>((columnEnd - columnBegin) * (rowEnd - rowBegin));
      const size_t corner = static_cast<size_t>(rowBegin) * W + columnBegin;
      const float u = userMask[corner] / 255.0f;
      const float s = skinMask[corner] / 255.0f;
      const float m = std::clamp(u + s - 1.0f, 0.0f, 1.0f);
      float* pixel = preview->data + (static_cast<size_t>(y) * PW + x) * 4;
      pixel[0] = green;
      pixel[1] = pixel[2] = m * green;
      pixel[3] = 1.0f;
      columnBegin = columnEnd;
    }
    rowBegin = rowEnd;
  }
}

// ---------------------------------------------------------------------------------------------
// 3. PhotoCreator
// ---------------------------------------------------------------------------------------------

PhotoCreator::PhotoCreator(bool standaloneMode) {
  productName = windowTitle = settingsGroup = "Lumadermix Skin Mask";
  modelNames = {"segmentationSkin_3classes", "regression_facesize"};
  firstSliderLabel = "Sensitivity";
  layerLabel = "Make Mask";
  standalone = standaloneMode;
  autoScaleFeature = true;
  bindLayerFlag = false;
  needsLayerMask = true;
  toolbarSwitch = true;
  layerFlagStorage = true;
  *skinTypePtr = 2;
  scaleBase = kSkinScaleBase;
  *alphaPtr = 1.0f;
  maxAlpha = 200.0f;
  photoEdges = getFromReg(settingsGroup, kEdgesKey, "photo") != "smooth";
}

void PhotoCreator::SetPhotoEdges(bool on) {
  if (photoEdges == on) return;
  photoEdges = on;
  setToReg(settingsGroup, kEdgesKey, on ? "photo" : "smooth");
  if (ImageLoaded()) ReUpdateImage(true);
}

// The skin mask is made from the network output, never from a full-size RGB output image, so
// none is allocated (288 MB at 24 megapixels).
bool PhotoCreator::AllocateArrays() {
  const size_t pixels = static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height;
  if (reservedMaskPixels == pixels && skinMask) return AllocateImageBuffers(false);
  skinMask.reset();
  // Zero until the first update: a skin type outside 0..3 leaves bytes unchanged.
  skinMask = MakeMask(pixels, 0);
  return AllocateImageBuffers(false);
}

bool PhotoCreator::HasImageBuffers() const {
  return imageHandler.image.data && userMask && skinMask && (previewImage.data || windowless);
}

void PhotoCreator::WarmUpNetworks() {
  // A windowless run at a chosen portrait scale never asks for the face size.
  if (!windowless || *portraitChoicePtr == 0) PhotoEngine::WarmUpNetworks();
  WarmUpNetwork(0, kTileSize);
}

// With a chosen portrait scale the reduction factor follows from the size alone, so the photo
// can be reduced for the network as it is decoded (the automatic scale waits for the face-size
// estimate of the decoded photo).
int PhotoCreator::ReserveImageBuffers(int width, int height) {
  assert(!HasNetworkResult() && "the masks are about to be replaced: reserve before the first photo");
  if (wrappers.empty() || !wrappers[0]) return 0;
  AILayers& network = *wrappers[0];
  network.reserveTileInputs(kTileSize, 3);
  reserveMasks(static_cast<size_t>(width) * static_cast<size_t>(height));
  if (!windowless || *portraitChoicePtr == 0) return 0;
  ReadScaleFactor();
  const int k = NetDownscaleKFor(scaleBase, width, height);
  return k >= 2 && network.reserveReducedSource(width, height, 3, k) ? k : 0;
}

// Both masks as AllocateArrays makes them (skin 0, painted 255), pages included.
void PhotoCreator::reserveMasks(size_t pixels) {
  skinMask.reset();
  userMask.reset();
  skinMask = MakeMask(pixels, 0);
  userMask = MakeMask(pixels, 255);
  if (skinMask && userMask) reservedMaskPixels = pixels;
}

void PhotoCreator::SourceRowsDecoded(image_template<float> image, int rowBegin, int rowEnd) {
  wrappers[0]->reduceSourceRows(image, rowBegin, rowEnd);
}

void PhotoCreator::PostClearImage() { skinMask.reset(); }

void PhotoCreator::UpdateImage(bool recompose, ProgressFunction progressFunction, bool force) {
  if (runningCount > 0 && !force) return;
  if (!HasImageBuffers()) return;
  // The editor's recompositions (a stroke, an undo) never run the network on the window
  // thread: without a result (a run failed or was cancelled) they show the masks as they are.
  if (recompose && !force && !windowless && !networkResultValid) {
    ComputePreview();
    LoadTextureFromBytesLocal(previewImage.data, &displayTexture, previewWidth, previewHeight);
    return;
  }
  // A result kept only as its mask cannot give the mask of other settings: it takes a new run.
  const bool maskStale = resultInMaskOnly && !maskMadeWithCurrentSettings();
  if ((!networkResultValid || maskStale) && !RunNetwork(progressFunction)) return;
  if (!std::exchange(skinMaskFromRun, false)) ComputeSkinMask();
  if (!windowless) {
    ComputePreview();
    LoadTextureFromBytesLocal(previewImage.data, &displayTexture, previewWidth, previewHeight);
  }
  if (!networkResultValid) {
    busy = false;
    networkResultValid = true;
  }
}

// The tiled prediction over the whole source; false when there is no usable result.
bool PhotoCreator::RunNetwork(ProgressFunction progressFunction) {
  const std::string earlierText = errorText;
  try {
    networkFactor = CalcNetDownscaleK(scaleBase);
    networkOutput = {};
    resultInMaskOnly = false;
    progressForwarder = progressFunction;
    const image_template<float>& source = imageHandler.image;
    AILayers& network = *wrappers.at(0);
    network.setGuidedEnlargement(photoEdges);
    if (source.width < kSmallestSide || source.height < kSmallestSide)
      errorText = "The image is " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                  " pixels; a skin mask needs at least " + std::to_string(kSmallestSide) + " x " +
                  std::to_string(kSmallestSide) + ".\n";
    else if (windowless)
      resultInMaskOnly = predictMaskInBands(network, source);
    else
      networkOutput =
          network.predictByTilesImageFloat(source, kTileSize, kTileStride, networkFactor, pluginProgressCallback, this);
    // A network whose answer does not cover the image pixel for pixel in three channels
    // cannot be read as skin classes.
    if (networkOutput.data && (networkOutput.width != source.width || networkOutput.height != source.height ||
                               networkOutput.numChannels != 3)) {
      errorText = "The network returned an output of shape " + networkOutput.shape() + " for an image of " +
                  source.shape() + "\n";
      networkOutput = {};
    }
    const int32_t code = windowResult;
    // Apply-requested (6) lets the run finish like an open window (0).
    if ((code == kWindowOpen || code == kWindowApplyRequested) && HasNetworkResult()) {
      skinMaskFromRun = resultInMaskOnly;
      return true;
    }
    resultInMaskOnly = skinMaskFromRun = false;
    if (networkResultValid) return false;
    errorTitle = "Failed to process image";
    errorText += network.getErrorText(2048);
    if (code != kWindowCancelled && code != kWindowRestarting) errorFlag = true;
    // What this run added to the error text (the text of earlier failures stays in front).
    const bool appended = errorText.compare(0, earlierText.size(), earlierText) == 0;
    RecordFailure(ProblemCode::kNetwork, errorTitle, appended ? errorText.substr(earlierText.size()) : errorText);
    busy = false;
    return false;
  } catch (...) {
    windowResult = kWindowFailed;
    RecordFailure(ProblemCode::kNetwork, "Failed to process image", currentExceptionText());
    return false;
  }
}

// The tiled prediction of a windowless engine: the skin mask is made from each band of the
// network output as the band is made, while it is in the cache, and no full-size output is
// kept (288 MB at 24 megapixels, and a pass over them). The editor keeps its output: a
// cancelled run must leave its mask whole, and another sensitivity or skin type is made from it.
bool PhotoCreator::predictMaskInBands(AILayers& network, const image_template<float>& source) {
  maskSettings = {*skinTypePtr, *alphaPtr};
  const int32_t skinType = maskSettings.skinType;
  const float alpha = maskSettings.alpha;
  uint8_t* const mask = skinMask.get();
  std::atomic<int> channels{3};
  const bool ran = network.predictByTilesBands(
      source, kTileSize, kTileStride, networkFactor, pluginProgressCallback, this, [&](const OutputBand& band) {
        if (band.numChannels != 3) {  // not skin classes: the run is refused below
          channels = band.numChannels;
          return;
        }
        for (int row = 0; row < band.height; ++row) {
          const int64_t first = static_cast<int64_t>(band.y + row) * source.width + band.x;
          skinMaskRange(band.data + row * band.rowStride, mask + first, band.width, skinType, alpha);
        }
      });
  if (ran && channels != 3)
    errorText = "The network returned an output of shape " +
                image_template<float>{source.width, source.height, channels, nullptr}.shape() + " for an image of " +
                source.shape() + "\n";
  return ran && channels == 3;
}

// The same bits: a NaN sensitivity counts as unchanged.
bool PhotoCreator::maskMadeWithCurrentSettings() const {
  const float alpha = *alphaPtr;
  return maskSettings.skinType == *skinTypePtr && std::memcmp(&maskSettings.alpha, &alpha, sizeof alpha) == 0;
}

void PhotoCreator::ComputeSkinMask() {
  const int64_t count = static_cast<int64_t>(networkOutput.width) * networkOutput.height;
  std::vector<ElementThreadSkinMask> workers(maskWorkerCount());
  for (int w = 0; w < static_cast<int>(workers.size()); ++w) {
    const WorkerRange range = workerRange(count, w, static_cast<int>(workers.size()));
    workers[w].first = range.begin;
    workers[w].end = range.end;
    workers[w].networkOutput = networkOutput.data;
    workers[w].skinMask = skinMask.get();
    workers[w].skinType = *skinTypePtr;
    workers[w].alpha = *alphaPtr;
    workers[w].run();
  }
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

void PhotoCreator::ComputePreview() {
  std::vector<ElementThreadBrushChar> workers(maskWorkerCount());
  for (int w = 0; w < static_cast<int>(workers.size()); ++w) {
    const WorkerRange range = workerRange(previewImage.height, w, static_cast<int>(workers.size()));
    workers[w].firstRow = static_cast<int32_t>(range.begin);
    workers[w].endRow = static_cast<int32_t>(range.end);
    workers[w].userMask = userMask.get();
    workers[w].skinMask = skinMask.get();
    workers[w].preview = &previewImage;
    workers[w].source = &imageHandler.image;
    workers[w].run();
  }
  for (auto& worker : workers) worker.thread.join();
}

// ---------------------------------------------------------------------------------------------
// 4. Output compositions and saving
// ---------------------------------------------------------------------------------------------

namespace {

// Pixels [begin, end) of the compositions, written from rgba on (pixel `begin` first). The
// whole-image compositions and the row-by-row one share them, so both give the same values.

// (s, s, s, u × s): s the skin mask (1 when plain), u the painted mask, both 0..1.
void composeMasked(const uint8_t* skin, const uint8_t* painted, bool plain, size_t begin, size_t end, float* rgba) {
  for (size_t p = begin; p < end; ++p, rgba += 4) {
    const float s = plain ? 1.0f : skin[p] / 255.0f;
    const float u = painted[p] / 255.0f;
    rgba[0] = rgba[1] = rgba[2] = s;
    rgba[3] = u * s;
  }
}

// Source colours (negatives as 0), alpha = skin × painted.
void composeNonMasked(const float* source, const uint8_t* skin, const uint8_t* painted, size_t begin, size_t end,
                      float* rgba) {
  for (size_t p = begin; p < end; ++p, rgba += 4) {
    for (int c = 0; c < 3; ++c) rgba[c] = std::max(source[p * 3 + c], 0.0f);
    rgba[3] = skin[p] * (painted[p] / 255.0f / 255.0f);
  }
}

// The masked composition shown as grey: its alpha in the colours, alpha 1.
void composeGrey(const uint8_t* skin, const uint8_t* painted, size_t begin, size_t end, float* rgba) {
  composeMasked(skin, painted, false, begin, end, rgba);
  for (size_t p = begin; p < end; ++p, rgba += 4) {
    rgba[0] = rgba[1] = rgba[2] = rgba[3];
    rgba[3] = 1.0f;
  }
}

}  // namespace

// Pixels [begin, end) of the output: the photo with the mask as alpha, or the grey mask.
void PhotoCreator::composeOutputRange(size_t begin, size_t end, float* rgba) const {
  if (greyMaskOutput)
    composeGrey(skinMask.get(), userMask.get(), begin, end, rgba);
  else
    composeNonMasked(imageHandler.image.data, skinMask.get(), userMask.get(), begin, end, rgba);
}

bool PhotoCreator::StartOutput() {
  if (!HasNetworkResult()) return false;
  logDiagnostic(errorFlag ? "Output after an error" : "Output");
  CountOutput();
  return skinMask && userMask;
}

bool PhotoCreator::ComposeOutput(float*& out) {
  if (!HasNetworkResult()) return false;  // nothing computed: out stays as it is
  const bool started = StartOutput();
  delete[] out;
  out = nullptr;
  if (!started) return false;
  const size_t pixels = static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height;
  out = new (std::nothrow) float[pixels * 4];
  if (!out) return false;
  adviseHugePages(out, pixels * 4 * sizeof(float));
  float* rgba = out;
  forEachPixelRange(imageHandler.image,
                    [this, rgba](size_t begin, size_t end) { composeOutputRange(begin, end, rgba + begin * 4); });
  return true;
}

ImageHandler::OutputRows PhotoCreator::ComposeOutputRows() {
  if (!StartOutput()) return {};
  const size_t width = static_cast<size_t>(imageHandler.image.width);
  return [this, width](int y, float* scratch) {
    composeOutputRange(y * width, (y + 1) * width, scratch);
    return scratch;
  };
}

bool PhotoCreator::GetOutputImageMasked(float* rgba, bool plain) {
  if (!skinMask || !userMask) return false;
  const uint8_t* skin = skinMask.get();
  const uint8_t* painted = userMask.get();
  forEachPixelRange(imageHandler.image, [=](size_t begin, size_t end) {
    composeMasked(skin, painted, plain, begin, end, rgba + begin * 4);
  });
  return true;
}

bool PhotoCreator::GetOutputImageNonMasked(float* rgba, bool) {
  if (!skinMask || !userMask) return false;
  const float* source = imageHandler.image.data;
  const uint8_t* skin = skinMask.get();
  const uint8_t* painted = userMask.get();
  forEachPixelRange(imageHandler.image, [=](size_t begin, size_t end) {
    composeNonMasked(source, skin, painted, begin, end, rgba + begin * 4);
  });
  return true;
}

// maskOnly: the file gets the mask alone as a grey image (the editor's Save As choice).
void PhotoCreator::SaveImage(std::string path, bool, bool maskOnly, ProgressFunction progressFunction) {
  savingProgress = progressFunction;
  greyMaskOutput = maskOnly;
  StartSave(path);
  announceSave = true;
}

// ---------------------------------------------------------------------------------------------
// 5. Settings JSON
// ---------------------------------------------------------------------------------------------

std::string PhotoCreator::GetSettingsInJson() {
  json settings = json::object();
  settings["Alpha1"] = static_cast<double>(*alphaPtr);
  settings["Layer"] = *layerFlagPtr ? 1 : 0;
  settings["Scale"] = *portraitChoicePtr;
  settings["SkinType"] = *skinTypePtr;
  return settings.dump();
}

int PhotoCreator::SetSettingsFromJson(std::string text) {
  const json settings = json::parse(text, nullptr, false);
  if (settings.is_discarded()) return -1;
  if (!settings.is_object()) return 0;
  try {
    if (settings.contains("Alpha1")) SetAlpha(json_settings::readAlpha1(settings, *alphaPtr));
    if (settings.contains("Scale")) *portraitChoicePtr = std::clamp(json_settings::readInt(settings["Scale"]), -1, 3);
    if (settings.contains("SkinType")) *skinTypePtr = json_settings::readInt(settings["SkinType"]);
    if (settings.contains("Layer")) *layerFlagPtr = json_settings::readInt(settings["Layer"]) != 0;
  } catch (const json::exception&) {
    return -1;
  }
  return 0;
}
