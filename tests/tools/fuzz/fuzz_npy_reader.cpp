// libFuzzer target for nnrun's .npy reader: any bytes must give an image or an error, never
// a crash, an out-of-bounds read or an allocation the header merely claims.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "npy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_npy_reader_" + std::to_string(getpid()) + ".npy";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  NpyImage image;
  std::string error;
  if (readNpy(path, image, error) && image.data.size() != size_t(image.width) * image.height * image.channels)
    __builtin_trap();
  return 0;
}
