// PhotoEngine core: construction, window, image loading with the preview, bound settings,
// the settings JSON and the progress functions.
//
// Sections:
//   1. Progress functions and the window hook
//   2. Construction and destruction
//   3. Window
//   4. Image: LoadTexture, preview, AllocateArrays, ClearImageData
//   5. Bound settings and JSON
//   6. Toasts and the base output operations
#include "photo_engine.h"

#include <FreeImage.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "ErrorState.h"
#include "notifications.h"
#include "parallel_for.h"
#include "settings_json.h"
#include "settings.h"

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// 1. Progress functions and the window hook
// ---------------------------------------------------------------------------------------------

bool pluginProgressCallback(void* context, float percent) {
  // Turns the percent into a fraction for the window (50 becomes 0.5), wakes the window and passes
  // the raw percent on. A null context returns false without doing anything.
  if (!context) return false;
  auto* engine = static_cast<PhotoEngine*>(context);
  engine->progress = percent / 100.0f;
  WakeWindow();
  if (engine->progressForwarder) engine->progressForwarder(engine, percent);
  // Returns true once the window result is anything but open or apply-requested, for example after
  // the window was closed.
  const int32_t code = engine->windowResult;
  return code != kWindowOpen && code != kWindowApplyRequested;
}

void ConsoleCallback(void*, float percent) {
  // The bar is 70 cells wide. At 50 % it gets 35 '=' cells, a '>' in cell 35 and spaces after it.
  // At 100 % all 70 cells are '=' and no '>' is drawn.
  constexpr int kWidth = 70;
  // NaN and out-of-range values draw as the nearest end of the bar.
  const float shown = std::isnan(percent) ? 0.0f : std::clamp(percent, 0.0f, 100.0f);
  const int filled = static_cast<int>(kWidth * shown / 100.0f);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
  bar[kWidth] = '\0';
  // The carriage return without a newline makes each call redraw the same console line.
  std::fprintf(stderr, "[%s] %d %%\r", bar, static_cast<int>(shown));
}

// ---------------------------------------------------------------------------------------------
// 2. Construction and destruction
// ---------------------------------------------------------------------------------------------

PhotoEngine::PhotoEngine() { FreeImage_Initialise(FALSE); }

PhotoEngine::~PhotoEngine() {
  // Processing stops before the image data is cleared, so no thread works on buffers being freed.
  // Calls made from here to virtual functions reach PhotoEngine's own versions.
  StopBatchThreads();
  StopNetProcessing();
  ClearImageData();
  for (auto& wrapper : wrappers) {
    // A network that fails to release is logged, and its wrapper is still reset, so the other
    // networks are still released.
    try {
      if (wrapper) wrapper->deallocateModel();
    } catch (...) {
      logDiagnostic("Releasing a network failed: " + currentExceptionText());
    }
    wrapper.reset();
  }
  wrappers.clear();
  // Unlike clear(), shrink_to_fit also gives the vectors' capacity back.
  wrappers.shrink_to_fit();
  modelData.clear();
  modelData.shrink_to_fit();
  ClearHandles();
  // Matches the FreeImage_Initialise in the constructor, so this runs last, after everything that
  // might still use the library.
  FreeImage_DeInitialise();
}

// ---------------------------------------------------------------------------------------------
// 3. Window
// ---------------------------------------------------------------------------------------------

int PhotoEngine::Show(bool, bool modal) {
  getFromReg(settingsGroup, "WIN_MAX", "");  // kept for older versions' readers; not used here
  if (standalone) {
    // A stored text that is not a number (a hand-edited file) means the default, never a
    // failed editor; a number outside the four choices is brought into them.
    const std::string stored = getFromReg(settingsGroup, "resolution", "0");
    *portraitChoicePtr = stored.empty() ? -1 : std::clamp(getFromRegInt(settingsGroup, "resolution", 0), -1, 3);
  }
  // Without a runWindow hook, no window is shown and the method goes straight on to closing.
  if (windowShell().runWindow) windowShell().runWindow(*this, modal);
  int32_t open = kWindowOpen;
  // This changes the result only while it is still "open". A result already set during the window,
  // such as an apply request, is kept and returned.
  windowResult.compare_exchange_strong(open, kWindowClosed);
  StopNetProcessing();
  ClearBatching();
  ImGui::ClearAllNotifications();
  return windowResult;
}

void PhotoEngine::Close() {
  ClearBatching();
  StopNetProcessing();
  ImGui::ClearAllNotifications();
  // Only the standalone mode keeps the portrait choice, under the same "resolution" key that Show
  // reads.
  if (standalone) setToReg(settingsGroup, "resolution", std::to_string(*portraitChoicePtr));
  int32_t open = kWindowOpen;
  windowResult.compare_exchange_strong(open, kWindowClosed);
}

std::string PhotoEngine::GetTitle() const { return windowTitle + versionSuffix + " " + currentFile; }

bool PhotoEngine::IsICCChanged() const { return screenMode == kModeSingleImage && imageHandler.iccChanged; }

// ---------------------------------------------------------------------------------------------
// 4. Image
// ---------------------------------------------------------------------------------------------

int previewCellEnd(int sourceSize, int cells, int index) {
  // Spreads the cells' ends evenly over sourceSize - 1, widened to 64 bits before multiplying. For
  // 6000 source rows over 3000 cells, cell 0 ends at 2, cell 1 at 4, and the last cell comes out
  // at 6001 and is cut back to 6000. A single cell covers the whole source.
  const int end =
      cells > 1 ? static_cast<int>(static_cast<int64_t>(sourceSize - 1) * (index + 1) / (cells - 1)) : sourceSize;
  return std::min(sourceSize, std::max(end, 1));
}

bool PhotoEngine::LoadTexture(float* rgb, int width, int height, int numChannels) {
  assert(numChannels == 3 && "LoadTexture takes interleaved RGB floats");
  // Only interleaved RGB floats are taken, and the image must not be empty.
  assert(rgb && width > 0 && height > 0 && "LoadTexture needs an image");
  // A run on the previous image must not outlive its buffers.
  StopNetProcessing();
  // Results and estimates from the previous image no longer apply.
  networkResultValid = false;
  estimateMade = false;
  busy = true;

  image_template<float>& source = imageHandler.image;
  // The old pixel buffer is freed only when the new one is a different buffer. Reloading the same
  // buffer keeps it.
  if (source.data != rgb) source.deallocate();
  source.data = rgb;
  source.width = width;
  source.height = height;
  source.numChannels = numChannels;

  faceInputWidth = faceInputHeight = 256;
  if (width > 3000 || height > 3000) {
    // The longer side is scaled to 3000. For example, 6000 × 4000 gives a scale of 0.5 and a 3000
    // × 2000 preview.
    previewScale = 3000.0f / static_cast<float>(std::max(width, height));
    // An image more than 3000 times longer than wide still gets one preview pixel across.
    previewWidth = std::max(1, static_cast<int>(static_cast<float>(width) * previewScale));
    previewHeight = std::max(1, static_cast<int>(static_cast<float>(height) * previewScale));
  } else {
    previewScale = 1.0f;
    previewWidth = width;
    previewHeight = height;
  }

  if (!AllocateArrays()) {
    // A title already set by the allocation keeps its more exact text. Only when no title was set
    // is the generic title recorded.
    if (errorTitle.empty()) {
      errorTitle = "Lumadermix RAM allocation failed";
      RecordFailure(ProblemCode::kMemory, errorTitle, "");
    }
    errorFlag = true;
    busy = false;
    return false;
  }
  if (autoScaleFeature) {
    ReadScaleFactor();
    // A windowless run with a portrait choice other than 0 skips the face-size prediction and uses
    // -1.
    faceSizeEstimate = windowless && *portraitChoicePtr != 0 ? -1.0f : FaceSizePredict();
    networkFactor = CalcNetDownscaleK(scaleBase);
  }
  // Windowless engines have no preview buffer, because AllocateImageBuffers skips it for them.
  if (!windowless) FillPreviewFromSource();
  return PostLoadTexture();
}

// RGBA preview with alpha 1: a copy at the same size, otherwise area averages; rows on every core.
void PhotoEngine::FillPreviewFromSource() {
  const image_template<float>& source = imageHandler.image;
  float* out = previewImage.data;
  if (previewWidth == source.width && previewHeight == source.height) {
    const size_t width = static_cast<size_t>(source.width);
    parallelFor(source.height, [&](int firstRow, int endRow) {
      // Rows are split between threads. firstRow and endRow are multiplied by the size_t width, so
      // pixel indices do not overflow int.
      for (size_t p = firstRow * width; p < endRow * width; ++p) {
        out[p * 4 + 0] = source.data[p * 3 + 0];
        out[p * 4 + 1] = source.data[p * 3 + 1];
        out[p * 4 + 2] = source.data[p * 3 + 2];
        out[p * 4 + 3] = 1.0f;
      }
    });
    return;
  }
  parallelFor(previewHeight, [&](int firstRow, int endRow) {
    for (int i = firstRow; i < endRow; ++i) {
      // Each row starts where the one above ended.
      const int r0 = std::min(i == 0 ? 0 : previewCellEnd(source.height, previewHeight, i - 1), source.height - 1);
      const int r1 = previewCellEnd(source.height, previewHeight, i);
      int c0 = 0;
      for (int j = 0; j < previewWidth; ++j) {
        const int c1 = previewCellEnd(source.width, previewWidth, j);
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int y = r0; y < r1; ++y) {
          const float* row = source.data + static_cast<size_t>(y) * source.width * 3;
          for (int x = c0; x < c1; ++x) {
            sum[0] += row[x * 3 + 0];
            sum[1] += row[x * 3 + 1];
            sum[2] += row[x * 3 + 2];
          }
        }
        // Every source pixel in the rectangle counts once, so the result is a plain mean of the
        // cell.
        const float count = static_cast<float>((c1 - c0) * (r1 - r0));
        float* pixel = out + (static_cast<size_t>(i) * previewWidth + j) * 4;
        for (int c = 0; c < 3; ++c) pixel[c] = sum[c] / count;
        pixel[3] = 1.0f;
        c0 = c1;
      }
    }
  });
}

bool PhotoEngine::AllocateArrays() { return AllocateImageBuffers(true); }

std::unique_ptr<uint8_t[]> PhotoEngine::MakeMask(size_t pixels, uint8_t value) {
  // Allocation failure gives a null pointer instead of an exception, and the buffer is then
  // neither advised nor filled.
  std::unique_ptr<uint8_t[]> mask(new (std::nothrow) uint8_t[pixels]);
  if (!mask) return mask;
  adviseHugePages(mask.get(), pixels);
  std::fill_n(mask.get(), pixels, value);
  return mask;
}

bool PhotoEngine::AllocateImageBuffers(bool withOutputImage) {
  const int width = imageHandler.image.width;
  const int height = imageHandler.image.height;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The exchange clears the reservation in every case. The mask is reused only when the reserved
  // count equals this image's pixel count (for example 4000 × 3000 = 12,000,000) and a mask
  // exists.
  const bool reserved = std::exchange(reservedMaskPixels, 0) == pixels && userMask;
  ClearMaskHistory();  // the edits belong to the photo the mask was painted on
  if (!reserved) {
    userMask.reset();  // the old mask goes first: both at once may not fit
    userMask = MakeMask(pixels, 255);
  }
  // Without withOutputImage, the output buffer counts as ready and is left as it is.
  const bool output = !withOutputImage || outputImage.allocate(width, height, 3);
  const bool preview = windowless || previewImage.allocate(previewWidth, previewHeight, 4);
  if (userMask && output && preview) return true;
  // Any one failed buffer fails the whole call. Buffers that did allocate are kept.
  errorFlag = true;
  errorTitle = "Not enough RAM to process the image!";
  RecordFailure(ProblemCode::kMemory, errorTitle, "");
  return false;
}

void PhotoEngine::ClearImageData() {
  try {
    // Processing stops first, so no run reads what is freed below.
    StopNetProcessing();
    {
      std::lock_guard<std::mutex> lock(textureMutex);
      void* replaced[2] = {displayTexture, untouchedTexture};
      // Release is deferred by one clear. Each current texture moves into its pending slot, and
      // only the texture that was pending before is handed to releaseTexture, when that hook
      // exists.
      for (int i = 0; i < 2; ++i) {
        if (!replaced[i]) continue;
        if (pendingReleaseTextures[i] && windowShell().releaseTexture)
          windowShell().releaseTexture(pendingReleaseTextures[i]);
        pendingReleaseTextures[i] = replaced[i];
      }
      displayTexture = untouchedTexture = nullptr;
    }
    try {
      for (auto& wrapper : wrappers)
        if (wrapper) wrapper->deallocateImage();
    } catch (...) {
      RecordFailure(ProblemCode::kInternal, "",
                    "Releasing a network's image buffers failed: " + currentExceptionText());
    }
    networkOutput = {};
    resultInMaskOnly = false;
    imageHandler.ClearImageData();
    previewImage.deallocate();
    outputImage.deallocate();
    userMask.reset();
    ClearMaskHistory();
    reservedMaskPixels = 0;
    currentFile.clear();
    // Runs last, so a derived engine clears its own data after the shared buffers are gone.
    PostClearImage();
  } catch (...) {
    RecordFailure(ProblemCode::kInternal, "", "Releasing the image failed: " + currentExceptionText());
  }
}

// ---------------------------------------------------------------------------------------------
// 5. Bound settings and JSON
// ---------------------------------------------------------------------------------------------

void PhotoEngine::SetAlpha(float alpha) {
  // Negative values become 0 and values above maxAlpha become maxAlpha. NaN fails both comparisons
  // and is stored unchanged.
  if (alpha < 0.0f)
    *alphaPtr = 0.0f;
  else
    *alphaPtr = std::isnan(alpha) ? alpha : std::min(alpha, maxAlpha);
}

// Unlike the first alpha, this one is stored without any limits.
void PhotoEngine::SetSecondAlpha(float alpha) { *secondAlphaPtr = alpha; }

void PhotoEngine::AssignAlphaPointer(float* target) {
  alphaPtr = target;
  // Runs the bound value through SetAlpha, so the target is brought into range in place. The
  // target must not be null.
  SetAlpha(*target);
}

void PhotoEngine::AssignSecondAlphaPointer(float* target) {
  secondAlphaPtr = target;
  SetSecondAlpha(*target);
}

namespace json_settings {

float readFloat(const json& value) {
  const double d = value.get<double>();
  // Clamps to the float range before narrowing: 1e300 becomes FLT_MAX. A value that is not a
  // number throws a json type error.
  return static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

int readInt(const json& value) {
  // Fractions are clamped, then truncated toward zero: 3.9 gives 3, -2.7 gives -2, and 1e20 gives
  // INT32_MAX.
  if (value.is_number_float()) {
    const double d = std::clamp(value.get<double>(), double(INT32_MIN), double(INT32_MAX));
    return static_cast<int>(d);
  }
  // Unsigned values above INT32_MAX become INT32_MAX. Values that are not numbers throw in get.
  if (value.is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(value.get<uint64_t>(), INT32_MAX));
  const int64_t i = value.get<int64_t>();
  return static_cast<int>(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX));
}

float readAlpha1(const json& settings, float current) {
  // "Alpha1" wins when it is numeric. Otherwise a numeric "alpha1" is used, so
  // {"Alpha1":"x","alpha1":0.4} gives 0.4. If neither is numeric, the current value stays.
  const json& primary = settings["Alpha1"];
  if (primary.is_number()) return readFloat(primary);
  const auto fallback = settings.find("alpha1");
  if (fallback != settings.end() && fallback->is_number()) return readFloat(*fallback);
  return current;
}

}  // namespace json_settings

int PhotoEngine::SetSettingsFromJson(std::string text) {
  // Parsing with exceptions off turns bad text into a discarded value, which returns -1. Valid
  // JSON that is not an object, such as an array, returns 0 and changes nothing.
  const json settings = json::parse(text, nullptr, false);
  if (settings.is_discarded()) return -1;
  if (!settings.is_object()) return 0;
  try {
    // Keys are applied in order. When a later key has the wrong type, the call returns -1 with the
    // earlier keys already applied.
    if (settings.contains("Alpha1")) SetAlpha(json_settings::readAlpha1(settings, *alphaPtr));
    if (settings.contains("Alpha2")) SetSecondAlpha(json_settings::readFloat(settings["Alpha2"]));
    // Out-of-range choices are brought into -1..3: a Scale of 7 becomes 3.
    if (settings.contains("Scale")) *portraitChoicePtr = std::clamp(json_settings::readInt(settings["Scale"]), -1, 3);
    if (settings.contains("Layer")) *layerFlagPtr = json_settings::readInt(settings["Layer"]) != 0;
  } catch (const json::exception&) {
    return -1;
  }
  return 0;
}

std::string PhotoEngine::GetSettingsInJson() {
  // Gives the same keys SetSettingsFromJson reads, so the text loads back. Floats are widened to
  // double, and the layer flag is written as 0 or 1.
  json settings = json::object();
  settings["Alpha1"] = static_cast<double>(*alphaPtr);
  settings["Alpha2"] = static_cast<double>(*secondAlphaPtr);
  settings["Layer"] = *layerFlagPtr ? 1 : 0;
  settings["Scale"] = *portraitChoicePtr;
  return settings.dump();
}

// ---------------------------------------------------------------------------------------------
// 6. Toasts and the base output operations
// ---------------------------------------------------------------------------------------------

EngineDiagnostics::EngineDiagnostics() : networks(std::make_unique<ErrorState>()) {}
EngineDiagnostics::~EngineDiagnostics() = default;

void PhotoEngine::SetToast(int milliseconds, const char* text, const char* title) {
  if (diagnostics.keepToasts) {
    // While toasts are kept, they become notice records instead of showing. Null text and title
    // are stored as empty strings.
    diagnostics.problems.record({ProblemCode::kNotice, title ? title : "", text ? text : "", milliseconds});
    return;
  }
  ImGuiToast toast;
  toast.dismissTime = milliseconds;
  toast.creationTime = std::chrono::steady_clock::now();
  // A null or empty title leaves the toast without one.
  if (title && title[0]) toast.set_title(title);
  toast.set_content(text);
  ImGui::notifications.push_back(toast);
}

void PhotoEngine::RecordFailure(ProblemCode code, const std::string& title, const std::string& text) {
  // A failure with neither title nor text leaves no trace.
  if (title.empty() && text.empty()) return;
  Problem problem{code, title, text};
  if (diagnostics.keepToasts)
    diagnostics.problems.record(std::move(problem));
  else
    logDiagnostic(problem.line());  // the window shows it from the error flag, title and text
}

std::vector<Problem> PhotoEngine::TakeProblems() {
  // Taking the problems also clears the error flag, title and text, so the next failure starts
  // fresh.
  errorFlag = false;
  errorTitle.clear();
  errorText.clear();
  return diagnostics.problems.take();
}

std::vector<std::string> PhotoEngine::TakeKeptToasts() {
  std::vector<std::string> lines;
  for (const Problem& problem : diagnostics.problems.takeToasts()) lines.push_back(problem.line());
  return lines;
}

bool PhotoEngine::GetOutputImage(float*& out, ProgressFunction progressFunction, bool) {
  // The third argument is ignored. The composition runs on what PredictSkin left.
  PredictSkin(progressFunction);
  return ComposeOutput(out);
}

// The base engine makes the buffer but has nothing to fill it with.
bool PhotoEngine::ComposeOutput(float*& out) {
  // Counts the output even though this version always returns false.
  CountOutput();
  if (outputImage.data) {
    // The caller's buffer is freed and replaced with an unfilled width × height × 4 buffer, which
    // is null if allocation fails. Without an output image, out is left untouched.
    delete[] out;
    out = new (std::nothrow) float[static_cast<size_t>(outputImage.width) * outputImage.height * 4];
  }
  return false;
}

void PhotoEngine::CountOutput() {
  // One locked read-modify-write: processes counting at once lose no output.
  incrementRegInt(settingsGroup, "reluindex");
}

bool PhotoEngine::GetOutputImageNonMasked(float* rgba, bool redIsOne) {
  if (!outputImage.data) return false;
  const int channels = outputImage.numChannels;
  // Other channel counts return true without writing to rgba.
  if (channels != 3 && channels != 4) return true;
  const size_t pixels = static_cast<size_t>(outputImage.width) * outputImage.height;
  for (size_t p = 0; p < pixels; ++p) {
    const float* in = outputImage.data + p * channels;
    // Negative components become 0. With redIsOne set, red is 1 for every pixel. rgba must hold
    // four floats per output pixel.
    rgba[p * 4 + 0] = redIsOne ? 1.0f : std::max(in[0], 0.0f);
    rgba[p * 4 + 1] = std::max(in[1], 0.0f);
    rgba[p * 4 + 2] = std::max(in[2], 0.0f);
    rgba[p * 4 + 3] = 1.0f;
  }
  return true;
}
