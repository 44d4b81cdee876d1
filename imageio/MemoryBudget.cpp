#include "MemoryBudget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace imageio {
namespace {

// Per pixel after decoding, in the editor: float RGB (12), the network's three classes (12),
// the float RGBA output (16), skin and user masks (2) and the preview (4).
constexpr uint64_t kEditorBytesPerPixel = 12 + 12 + 16 + 2 + 4;
// Per pixel of a windowless run: float RGB and the two masks...
constexpr uint64_t kWindowlessBytesPerPixel = 12 + 2;
// ... and either the decoded file beside the file's own bytes while it is decoded, or the output
// bitmap beside its encoded bytes. Measured at 24 and 96 megapixels, random noise being the
// worst case: a TIFF's bytes, up to 1.12 times the bitmap, are held twice while FreeImage hands
// them over, a peak of 40 bytes per pixel at 16 bits; a PNG's are held once (28 at 16 bits,
// 20 at 8, a photo 18.3). Counted here as 1.5 times the bitmap, twice, for a margin of 15 % and
// more.
uint64_t windowlessBytesPerPixel(uint64_t decodedBytesPerPixel, uint64_t outputBytesPerPixel) {
  return kWindowlessBytesPerPixel + std::max(2 * decodedBytesPerPixel, 4 * outputBytesPerPixel);
}

// The tiles of the tiled prediction, the networks' buffers and the OpenCL runtime, whatever the
// photo's size (400 MB measured for a small photo).
constexpr uint64_t kFixedBytes = uint64_t(512) << 20;

uint64_t bytesPerPixel(uint64_t decodedBytesPerPixel, const MaskRun& run) {
  return run.windowless ? windowlessBytesPerPixel(decodedBytesPerPixel, run.outputBytesPerPixel)
                        : kEditorBytesPerPixel + decodedBytesPerPixel;
}

uint64_t megabytes(uint64_t bytes) { return bytes >> 20; }

}  // namespace

uint64_t photoMemoryNeeded(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel, const MaskRun& run) {
  const uint64_t pixels = width * height;  // each side fits in 32 bits, so this cannot overflow
  return kFixedBytes + pixels * bytesPerPixel(decodedBytesPerPixel, run);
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

std::string photoTooLargeMessage(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel, const MaskRun& run) {
  const uint64_t needed = photoMemoryNeeded(width, height, decodedBytesPerPixel, run);
  const uint64_t available = availableMemory();
  if (available == 0 || needed <= available) return "";
  const uint64_t perPixel = bytesPerPixel(decodedBytesPerPixel, run);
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
