// Textures of the loaded image and the hooks of the window shell. The processing thread
// replaces the mask texture while the window thread draws and releases: textureMutex guards
// the handles; the shell itself makes and frees textures from any thread.
#include "photo_engine.h"

namespace {
WindowShell installedShell;
}  // namespace

void SetWindowShell(const WindowShell& shell) { installedShell = shell; }
const WindowShell& windowShell() { return installedShell; }
void SetWindowRunner(WindowRunner runner) { installedShell.runWindow = runner; }

namespace {
void releaseTexture(void* texture) {
  if (texture && installedShell.releaseTexture) installedShell.releaseTexture(texture);
}
}  // namespace

void* PhotoEngine::LoadTextureFromBytes(float* rgba, void** slot, int width, int height) {
  if (!gpuDevice || !installedShell.createImageTexture || !rgba) return nullptr;
  void* made = nullptr;
  uint8_t* icc = nullptr;
  uint32_t iccLength = 0;
  // Read in place: GetICC would clear the changed flag that the window reads.
  if (imageHandler.iccData) icc = imageHandler.iccData.get(), iccLength = imageHandler.iccLength;
  installedShell.createImageTexture(gpuDevice, &made, rgba, width, height, icc, iccLength);
  std::lock_guard<std::mutex> lock(textureMutex);
  void* previous = *slot;
  *slot = made;
  return previous;
}

void PhotoEngine::LoadTextureFromBytesLocal(float* rgba, void** slot, int width, int height) {
  if (!gpuDevice) return;
  void* previous = LoadTextureFromBytes(rgba, slot, width, height);
  std::lock_guard<std::mutex> lock(textureMutex);
  // Two replacements within one frame: the older one was never drawn after the first.
  releaseTexture(pendingReleaseTextures[0]);
  pendingReleaseTextures[0] = previous;
}

void PhotoEngine::ReleasePendingTextures() {
  std::lock_guard<std::mutex> lock(textureMutex);
  for (void*& slot : pendingReleaseTextures) {
    releaseTexture(slot);
    slot = nullptr;
  }
}

void* PhotoEngine::ViewTexture(bool original) {
  std::lock_guard<std::mutex> lock(textureMutex);
  return original || !displayTexture ? untouchedTexture : displayTexture;
}

void PhotoEngine::ForgetTextures() {
  std::lock_guard<std::mutex> lock(textureMutex);
  displayTexture = untouchedTexture = nullptr;
  pendingReleaseTextures[0] = pendingReleaseTextures[1] = nullptr;
  gpuDevice = nullptr;
}
