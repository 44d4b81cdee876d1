// The processing thread: at most one per engine, running UpdateImage once and ending.
// Stopping means joining; an early stop is asked for through the window result code, which
// the tiled prediction reads once per tile through pluginProgressCallback.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "photo_engine.h"

namespace {
constexpr int kProcessingNice = 5;
}  // namespace

void PhotoEngine::StartNetProcessingInThread() {
  if (runningCount > 0) return;
  sliderChanged = false;
  StopNetProcessing();
  busy = true;
  networkResultValid = false;
  ++runningCount;
  try {
    processingThread = std::thread([this] {
      // The window keeps answering while the network runs: this thread, and the workers it
      // starts, yield to the window thread when the cores are busy.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kProcessingNice);
      UpdateImage(true, nullptr, true);
      --runningCount;
      busy = false;
      WakeWindow();
    });
  } catch (const std::system_error& failure) {
    --runningCount;
    busy = false;
    throw std::system_error(failure.code(), "thread constructor failed");
  }
}

void PhotoEngine::StopNetProcessing() {
  if (processingThread.joinable()) processingThread.join();
}

void PhotoEngine::ReUpdateImage(bool clearResult) {
  windowResult = kWindowRestarting;
  StopNetProcessing();
  LoadModel(OpenCL, true);
  windowResult = kWindowOpen;
  if (!ImageLoaded()) return;
  if (clearResult) networkResultValid = false;
  StartNetProcessingInThread();
}

void PhotoEngine::PrepareImage() {
  if (!ImageLoaded()) return;
  StopNetProcessing();
  if (gpuDevice) {
    // The photo without the mask; the mask texture follows with the first composition, and
    // until then the view shows this one.
    void* previous = LoadTextureFromBytes(previewImage.data, &untouchedTexture, previewWidth, previewHeight);
    if (previous && windowShell().releaseTexture) windowShell().releaseTexture(previous);
    std::lock_guard<std::mutex> lock(textureMutex);
    if (displayTexture && windowShell().releaseTexture) windowShell().releaseTexture(displayTexture);
    displayTexture = nullptr;
  }
  StartNetProcessingInThread();
}
