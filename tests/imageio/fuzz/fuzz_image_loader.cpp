// Feeds arbitrary bytes to both loaders, as a file whose name says nothing about its format,
// and prepares an output from whatever loaded, so that hostile metadata (EXIF orientation,
// ICC profiles, PNG chunks) also goes through the save side.
#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ImageHandler.h"
#include "JpegExifGuard.h"

namespace {

// A header of a few bytes can declare gigapixels that FreeImage then allocates and fills
// with nothing; that is a memory limit, not a finding, so such inputs are skipped.
constexpr size_t kMaxPixels = size_t(1) << 22;

bool declaresHugeImage(const uint8_t* data, size_t size) {
  // The peek goes through FreeImage too, so it needs the same EXIF guard as the handler.
  std::vector<uint8_t> guarded;
  if (!imageio::jpegExifIsSound(data, size)) {
    guarded = imageio::jpegWithoutExif(data, size);
    data = guarded.data();
    size = guarded.size();
  }
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<uint8_t*>(data), DWORD(size));
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
  FIBITMAP* header = format == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromMemory(format, memory, FIF_LOAD_NOPIXELS);
  const size_t pixels = header ? size_t(FreeImage_GetWidth(header)) * FreeImage_GetHeight(header) : 0;
  FreeImage_Unload(header);
  FreeImage_CloseMemory(memory);
  return pixels > kMaxPixels;
}

void prepareOutput(ImageHandler& handler) {
  const size_t pixels = size_t(handler.image.width) * size_t(handler.image.height);
  if (pixels == 0) return;
  handler.outputPixels = std::make_unique<float[]>(pixels * 4);
  if (handler.PrepareDataForSaving("out.tif", true)) handler.SaveImageICC();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  bool errorFlag = false;
  std::string errorTitle;
  ImageHandler main;
  if (main.loadMainImageFromMemory(data, size, "input", errorFlag, errorTitle)) prepareOutput(main);
  ImageHandler thumbnail;
  thumbnail.loadBatchImageFromMemory(data, size, "input", 32.0f, errorFlag, errorTitle);
  return 0;
}
