#include "MemoryBudget.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace imageio {
namespace {

// Per pixel after decoding: float RGB (12), the network's three classes (12), the float RGBA
// output (16), skin and user masks (2) and the preview (4).
constexpr uint64_t kBytesPerPixel = 12 + 12 + 16 + 2 + 4;
// The tiles of the tiled prediction and the networks' buffers, whatever the photo's size.
constexpr uint64_t kFixedBytes = uint64_t(512) << 20;

uint64_t megabytes(uint64_t bytes) { return bytes >> 20; }

}  // namespace

uint64_t photoMemoryNeeded(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel) {
  const uint64_t pixels = width * height;  // each side fits in 32 bits, so this cannot overflow
  return kFixedBytes + pixels * (kBytesPerPixel + decodedBytesPerPixel);
}

uint64_t availableMemory() {
  // Tests and users can state a budget below what the machine has.
  if (const char* limit = std::getenv("LUMADERMIX_MEMORY_LIMIT_MB")) return std::strtoull(limit, nullptr, 10) << 20;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit)
    if (key == "MemAvailable:") return kilobytes << 10;
  return 0;
}

std::string photoTooLargeMessage(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel) {
  const uint64_t needed = photoMemoryNeeded(width, height, decodedBytesPerPixel);
  const uint64_t available = availableMemory();
  if (available == 0 || needed <= available) return "";
  const uint64_t perPixel = kBytesPerPixel + decodedBytesPerPixel;
  const uint64_t pixels = available > kFixedBytes ? (available - kFixedBytes) / perPixel : 0;
  const uint64_t side = uint64_t(std::sqrt(double(pixels)));
  char text[400];
  std::snprintf(text, sizeof text,
                "The image is %llu x %llu pixels and needs about %llu MB to mask; %llu MB of memory are available, "
                "enough for about %llu megapixels (for example %llu x %llu)",
                (unsigned long long)width, (unsigned long long)height, (unsigned long long)megabytes(needed),
                (unsigned long long)megabytes(available), (unsigned long long)(pixels / 1000000),
                (unsigned long long)side, (unsigned long long)side);
  return text;
}

}  // namespace imageio
