// Files: the loaders of the standalone engine, the mask pipeline's predict and write steps,
// and the save state machine, one step per call.
//
// Save steps: 0 compose the output, 1 build the output bitmap, 2 (no work), 3 metadata,
// orientation and profile, then the file is written through a temporary file renamed into
// place, 4 complete. An abort returns to idle (-1) and leaves the loaded image alone.
// WriteResult runs the same steps, composing what PredictSkin computed instead of updating it.
#include <cassert>
#include <cstdio>
#include <filesystem>

#include "photo_engine.h"
#include "diagnostics.h"
#include "stopwatch.h"

namespace {
constexpr int kSaveToast = 30000;
constexpr int kSavedToast = 8000;
}  // namespace

bool PhotoEngine::LoadMainTextureFromFile(std::string path) {
  if (!standalone) return false;
  if (!currentFile.empty() || ImageLoaded()) ClearImageData();
  bool failed = errorFlag;
  std::string title = errorTitle;
  const bool decoded = DecodeMainImage(path, failed, title);
  KeepDecodeResult(failed, title);
  return decoded && UseDecodedImage(path);
}

void PhotoEngine::KeepDecodeResult(bool failed, const std::string& title) {
  errorFlag = failed;
  if (title == errorTitle) return;
  errorTitle = title;
  RecordFailure(ProblemCode::kInput, title, "");
}

bool PhotoEngine::DecodeMainImage(const std::string& path, bool& failed, std::string& title) {
  if (!standalone) return false;
  assert(!ImageLoaded() && "DecodeMainImage replaces no image: clear the engine's image first");
  stepTimes = {};
  imageHandler.maskingPlan.windowless = windowless;
  const Stopwatch step;
  const bool loaded = imageHandler.loadMainImage(path, nullptr, failed, title);
  stepTimes.decode = step.seconds();
  return loaded;
}

bool PhotoEngine::UseDecodedImage(const std::string& path) {
  const Stopwatch step;
  const image_template<float> image = imageHandler.image;
  const bool prepared = LoadTexture(image.data, image.width, image.height, image.numChannels);
  stepTimes.prepare = step.seconds();
  if (!prepared) return false;
  currentFile = path;
  return true;
}

void PhotoEngine::LoadImageFromFile(const std::string& path) {
  ClearImageData();
  LoadMainTextureFromFile(path);
  PrepareImage();
}

void PhotoEngine::LoadMainImage(std::vector<std::string> paths) {
  // Several paths, or any path while a list exists, go to the batch list; a single one opens.
  if (paths.empty()) return;
  if (paths.size() > 1 || BatchCount() > 0) {
    for (const std::string& path : paths) AddImageToListFiles(path);
    LoadBatching();
    return;
  }
  if (LoadMainTextureFromFile(paths[0])) {
    PrepareImage();
    return;
  }
  SetToast(kPersistentToast, ("Failed to load image " + paths[0]).c_str(), (productName + " Error").c_str());
}

bool PhotoEngine::PredictSkin(ProgressFunction progressFunction) {
  const Stopwatch step;
  UpdateImage(false, progressFunction, false);
  stepTimes.predict = step.seconds();
  if (!wrappers.empty() && wrappers[0]) {
    stepTimes.network = wrappers[0]->lastNetworkSeconds();
    stepTimes.tiles = wrappers[0]->lastTileCount();
  }
  return HasNetworkResult();
}

bool PhotoEngine::WriteResult(const std::string& path, bool console) {
  StartSave(path);
  announceSave = false;
  if (!saving) return false;
  Stopwatch step;
  const bool composed = ComposeForSaving(console, false);
  stepTimes.compose = step.lap();
  if (!composed) return false;
  saveStep = 1;
  progress = static_cast<float>(saveStep) * 0.25f;
  while (saving) {
    const bool bitmap = saveStep == 1;
    UpdateSave(console);
    (bitmap ? stepTimes.bitmap : stepTimes.encode) += step.lap();
  }
  return saveStep == 4;
}

void PhotoEngine::SaveImage(std::string path, bool, bool, ProgressFunction progressFunction) {
  savingProgress = progressFunction ? progressFunction : ConsoleCallback;
  StartSave(path);
  announceSave = true;
}

void PhotoEngine::StartSave(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  replacing = std::filesystem::exists(path, ec);
  outputFile = path;
  saveStep = 0;
  saving = true;
  busy = true;
}

void PhotoEngine::AbortSave() {
  composedRows = nullptr;
  busy = false;
  saveStep = -1;
  saving = false;
  progressText.clear();
}

bool PhotoEngine::ComposeForSaving(bool console, bool recompute) {
  progressText = "Saving.. " + progressText;
  const image_template<float>& source = imageHandler.image;
  if (console)
    reportDiagnostic("File: " + currentFile + "\nSize: " + std::to_string(source.width) + "x" +
                     std::to_string(source.height));
  if (!HasImageBuffers()) {
    SetToast(kSaveToast, "Can't save the image - image data missing. Please check that you have enough RAM available",
             "Saving failed!");
    AbortSave();
    return false;
  }
  // The save steps run one per window frame, and the masks may change between two frames: they
  // compose the whole output now. WriteResult makes the bitmap right after this step, straight
  // from composed rows when the engine can.
  if (!recompute) composedRows = ComposeOutputRows();
  bool ready = static_cast<bool>(composedRows);
  if (!ready) {
    float* out = imageHandler.outputPixels.release();
    ready = recompute ? GetOutputImage(out, savingProgress, true) : ComposeOutput(out);
    imageHandler.outputPixels.reset(out);
  }
  if (!ready) {
    // The reason the run left behind goes with it, or the toast tells nothing.
    const std::string text = "Can't save the image - Failed to prepare image for saving." +
                             (errorText.empty() ? std::string() : "\n" + errorText);
    SetToast(kSaveToast, text.c_str(), "Saving failed!");
    AbortSave();
    return false;
  }
  return true;
}

void PhotoEngine::UpdateSave(bool console) {
  switch (saveStep) {
    case 0:
      if (ComposeForSaving(console, true)) saveStep = 1;
      break;
    case 1: {
      imageHandler.greyOutput = WritesGreyMask();
      const bool withAlpha = *layerFlagPtr && standalone && !imageHandler.greyOutput;
      const bool prepared = composedRows ? imageHandler.PrepareDataForSaving(outputFile, withAlpha, composedRows)
                                         : imageHandler.PrepareDataForSaving(outputFile, withAlpha);
      composedRows = nullptr;
      if (!prepared) {
        errorFlag = true;
        SetToast(kPersistentToast, "Image not saved - Allocation failed", "");
        AbortSave();
        break;
      }
      saveStep = 2;
      break;
    }
    case 2: saveStep = 3; break;
    case 3: {
      imageHandler.SaveImageICC();
      std::string why;
      if (!imageHandler.WriteOutputFile(outputFile, why)) {
        errorFlag = true;
        if (errorTitle.empty()) errorTitle = "Saving failed!";
        errorText = "Image not saved - " + why;
        SetToast(kPersistentToast, errorText.c_str(), "Saving failed!");
        AbortSave();
        break;
      }
      saveStep = 4;
      if (announceSave)
        SetToast(kSavedToast, ("Saved " + outputFile + (replacing ? " (it replaced the earlier file)" : "")).c_str(),
                 "");
      break;
    }
    case 4:
      saving = false;
      busy = false;
      progressText.clear();
      return;
    default: return;
  }
  progress = static_cast<float>(saveStep) * 0.25f;
}

bool PhotoEngine::FinishSave(bool console) {
  while (saving) UpdateSave(console);
  return saveStep == 4;
}
