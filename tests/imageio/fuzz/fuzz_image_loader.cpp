// Feeds arbitrary bytes to both loaders, as a file whose name says nothing about its format,
// and prepares an output from whatever loaded, so that hostile metadata (EXIF orientation,
// ICC profiles, PNG chunks) also goes through the save side.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ImageHandler.h"

namespace {

// Keeps a fuzzed header from asking for gigabytes of output pixels.
constexpr size_t kMaxOutputPixels = size_t(1) << 22;

void prepareOutput(ImageHandler& handler) {
  const size_t pixels = size_t(handler.image.width) * size_t(handler.image.height);
  if (pixels == 0 || pixels > kMaxOutputPixels) return;
  handler.outputPixels = new float[pixels * 4]();
  if (handler.PrepareDataForSaving("out.tif", true)) handler.SaveImageICC();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool errorFlag = false;
  std::string errorTitle;
  ImageHandler main;
  if (main.loadMainImageFromMemory(data, size, "input", errorFlag, errorTitle)) prepareOutput(main);
  ImageHandler thumbnail;
  thumbnail.loadBatchImageFromMemory(data, size, "input", 32.0f, errorFlag, errorTitle);
  return 0;
}
