// Whether this machine has the memory to mask a photo of a given size, decided from its
// header before anything of that size is allocated.
#pragma once

#include <cstdint>
#include <string>

namespace imageio {

// Bytes a photo of width x height needs while it is masked: the decoded file (bytesPerPixel),
// the float image, the network's answer, the mask and the output, plus the fixed tile buffers.
uint64_t photoMemoryNeeded(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel);

// Memory the system can give us now (MemAvailable), in bytes; 0 when it cannot tell.
uint64_t availableMemory();

// Empty when the photo fits; otherwise a message with its size, the memory it needs and how
// large an image this machine can take.
std::string photoTooLargeMessage(uint64_t width, uint64_t height, uint64_t decodedBytesPerPixel);

}  // namespace imageio
