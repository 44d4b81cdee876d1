// The batch run: every entry whose status is 0, one after another on the run thread, with a
// separate worker engine that carries the settings chosen in the editor. The editor's own
// engine (its image, its networks, its textures) stays with the window thread.
//
// Each photo: the output exists → "Already exists" (left alone unless the run overwrites);
// otherwise decode, predict and write it with the worker's mask pipeline (written atomically
// by the image handler). Outputs are named over the whole list (batchOutputPaths), so photos
// of one name and different types each get their own. A photo that fails is marked with its
// reason and the run goes on. A pause stops the photo in progress at its next tile; that photo
// stays unprocessed and is done on resume.
#include <filesystem>

#include "photo_engine.h"

namespace fs = std::filesystem;

namespace {

void quietProgress(void*, float) {}

// The worker's messages for one photo: the decoder's reason, then what the worker reported,
// each once. fallback is a copy: it may be the worker's own error text, which this clears.
std::string describeFailure(PhotoEngine& worker, std::string fallback) {
  std::string why = worker.imageHandler.GetLoadError();
  for (const Problem& problem : worker.TakeProblems()) {
    std::string line = problem.line();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) why += (why.empty() ? "" : "; ") + line;
  }
  return why.empty() ? fallback : why;
}

}  // namespace

void PhotoEngine::StartBatching() {
  const ScreenMode mode = screenMode;
  if (mode != kModeListReady && mode != kModePaused) return;
  if (batch.run.joinable()) batch.run.join();
  // One tiled prediction at a time in the process: let the editor's own run finish first.
  StopNetProcessing();
  if (batchWorker && batchWorker->loadedModelMarker != 0) batchWorker.reset();  // never half-loaded
  if (!batchWorker) batchWorker = CreateBatchWorker();
  if (!batchWorker) {
    SetToast("This engine cannot process a list of files.", productName + " Error");
    return;
  }
  // The worker runs on the batch thread, apart from the window's toast list.
  batchWorker->diagnostics.keepToasts = true;
  batchWorker->windowless = true;  // its photos are written, never shown
  batchWorker->SetSettingsFromJson(GetSettingsInJson());
  batchWorker->windowResult = kWindowOpen;
  batch.pauseRequested = false;
  batch.runProgress = 0.0f;
  screenMode = kModeRunning;
  busy = true;
  batch.run = std::thread([this] { BatchRunLoop(); });
}

void PhotoEngine::StopBatching() {
  if (!batch.run.joinable()) return;
  batch.pauseRequested = true;
  if (batchWorker) batchWorker->windowResult = kWindowCancelled;  // the current photo stops at its next tile
  batch.run.join();
  busy = false;
}

BatchProgress PhotoEngine::GetBatchProgress() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  return {batch.runProgress, batch.runDone, batch.runTotal, batch.statusText};
}

bool PhotoEngine::ProcessBatchPhoto(const std::string& input, const std::string& output, std::string& error) {
  PhotoEngine& worker = *batchWorker;
  worker.TakeProblems();           // what an earlier photo that was written left behind
  int32_t failed = kWindowFailed;  // an exception in the last photo's run does not stop the next
  worker.windowResult.compare_exchange_strong(failed, kWindowOpen);
  std::error_code ec;
  fs::create_directories(fs::path(output).parent_path(), ec);
  if (ec) {
    error = "Cannot create the folder " + fs::path(output).parent_path().string() + ": " + ec.message();
    return false;
  }
  worker.imageHandler.maskingPlan.outputPath = output;
  if (!worker.LoadMainTextureFromFile(input)) {
    error = "Failed to load image " + input + ": " + describeFailure(worker, "unreadable file");
    return false;
  }
  const bool written = worker.PredictSkin(quietProgress) && worker.WriteResult(output, false);
  if (!written) error = describeFailure(worker, "the image could not be saved");
  worker.ClearImageData();
  return written;
}

void PhotoEngine::BatchRunLoop() {
  PhotoEngine& worker = *batchWorker;
  if (worker.loadedModelMarker != 0) {
    worker.InitAILayers(OpenCL);
    const bool loaded = worker.LoadModelSystem(OpenCL) && worker.LoadModel(OpenCL, false);
    if (!loaded) {
      std::lock_guard<std::mutex> lock(batch.mutex);
      batch.messages.push_back({"", "The networks could not be loaded: " + describeFailure(worker, worker.errorText)});
      screenMode = kModePaused;
      busy = false;
      return;
    }
  }

  bool finished = false;
  while (!batch.pauseRequested) {
    std::string input, output;
    {
      std::lock_guard<std::mutex> lock(batch.mutex);
      int done = 0;
      const BatchImage* next = nullptr;
      std::vector<std::string> inputs;
      // Photos the loader could not read are tried last: the first results come at once.
      const BatchImage* unreadable = nullptr;
      for (const BatchImage& entry : batch.images) {
        inputs.push_back(entry.path);
        if (entry.status != kBatchNotProcessed)
          ++done;
        else if (!entry.HasThumbnail() && !entry.error.empty())
          unreadable = unreadable ? unreadable : &entry;
        else if (!next)
          next = &entry;
      }
      if (!next) next = unreadable;
      batch.runDone = done;
      batch.runTotal = static_cast<int>(batch.images.size());
      batch.runProgress = batch.runTotal ? static_cast<float>(done) / static_cast<float>(batch.runTotal) : 1.0f;
      if (!next) {
        finished = true;
        break;
      }
      input = next->path;
      output = batchOutputPaths(inputs, batch.outputFolder)[static_cast<size_t>(next - batch.images.data())];
      batch.statusText =
          "Photo " + std::to_string(done + 1) + " of " + std::to_string(batch.runTotal) + ": " + next->name;
    }

    int32_t status = kBatchCompleted;
    std::string error;
    std::error_code ec;
    if (!batch.overwrite && fs::exists(output, ec)) {
      status = kBatchAlreadyExists;
    } else if (!ProcessBatchPhoto(input, output, error)) {
      if (batch.pauseRequested) break;  // stopped half-way: done again on resume
      status = kBatchFailed;
    }

    std::lock_guard<std::mutex> lock(batch.mutex);
    for (BatchImage& entry : batch.images) {
      if (entry.path != input) continue;
      entry.status = status;
      entry.error = error;
      if (!error.empty()) batch.messages.push_back({input, entry.name + ": " + error});
    }
  }
  if (finished) FinishBatchRun();
  screenMode = finished ? kModeFinished : kModePaused;
  busy = false;
  WakeWindow();
}

// The counts over the whole list, earlier resumed parts of the run included.
void PhotoEngine::FinishBatchRun() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  int completed = 0, skipped = 0, failed = 0;
  for (const BatchImage& entry : batch.images) {
    completed += entry.status == kBatchCompleted;
    skipped += entry.status == kBatchAlreadyExists;
    failed += entry.status == kBatchFailed;
  }
  batch.summary =
      std::to_string(completed) + " completed, " + std::to_string(skipped) +
      " skipped (the result was already there), " + std::to_string(failed) + " failed.\nResults in " +
      (batch.outputFolder.empty() ? std::string("the Retouched folder beside each photo.") : batch.outputFolder + ".");
}
