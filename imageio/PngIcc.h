// ICC profiles of PNG files (the iCCP chunk), read and written with lodepng's zlib because
// FreeImage neither reads nor writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imageio {

// The decompressed profile of the file's iCCP chunk; empty when the bytes are not a PNG
// file, there is no iCCP chunk or the chunk is damaged.
std::vector<uint8_t> readPngIccProfile(const uint8_t* png, size_t size);

// Rewrites an encoded PNG file so that it carries `profile` in an iCCP chunk right after
// IHDR; any iCCP or sRGB chunk it had is dropped (the two must not appear together). An
// empty profile only drops them. False (png unchanged) when png is not a well-formed chunk
// sequence or the profile cannot be compressed.
bool setPngIccProfile(std::vector<uint8_t>& png, const uint8_t* profile, size_t length);

}  // namespace imageio
