// Whether this machine has the memory to mask a photo of a given size, decided from its
// header before anything of that size is allocated.
#pragma once

#include <cstdint>
#include <string>

namespace imageio {

// What a masking run keeps at full size besides the decoded file.
struct MaskRun {
  // The editor and the host entries keep the network's full-size answer, a float RGBA output
  // and a preview; a windowless engine (command line, batch) makes its mask band by band and
  // keeps none of them, but holds the output bitmap and its encoded bytes while it writes.
  bool windowless = false;
  // Bytes per pixel of the bitmap a windowless run writes: 3 or 4 at 8 bits, 6 or 8 at 16.
  uint64_t outputBytesPerPixel = 8;
};

// Bytes a photo of width x height needs while it is masked: the decoded file (bytesPerPixel),
// the float image and what the run keeps beside it, plus the fixed tile and network buffers.
uint64_t photoMemoryNeeded(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel, const MaskRun& run = {});

// Memory the system can give us now (MemAvailable), in bytes; 0 when it cannot tell.
uint64_t availableMemory();

// Empty when the photo fits; otherwise a message with its size, the memory it needs and how
// large an image this machine can take.
std::string photoTooLargeMessage(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel,
                                 const MaskRun& run = {});

}  // namespace imageio
