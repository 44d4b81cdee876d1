// imageinfo FILE...: loads each file as the engine would and prints its size, channel count,
// bits per channel and ICC profile size. Exits with 1 when any file cannot be read.
#include <cstdio>
#include <string>

#include "ImageHandler.h"

namespace {

bool describeFile(const std::string& path) {
  ImageHandler handler;
  bool errorFlag = false;
  std::string errorTitle;
  if (!handler.loadMainImage(path, nullptr, errorFlag, errorTitle)) {
    const std::string reason = errorTitle.empty() ? handler.GetLoadError() : errorTitle;
    std::fprintf(stderr, "imageinfo: %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  std::printf("%s: %d x %d, %d channels, %d bits per channel, ICC profile %u bytes\n", path.c_str(),
              handler.image.width, handler.image.height, handler.sourceInfo.channels, handler.sourceInfo.bitsPerChannel,
              handler.iccLength);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: imageinfo FILE...\n");
    return 2;
  }
  bool allRead = true;
  for (int i = 1; i < argc; ++i) allRead = describeFile(argv[i]) && allRead;
  return allRead ? 0 : 1;
}
