// The chunk structure of PNG files: a check that every chunk lies inside the file, and the ICC
// profile (the iCCP chunk), read and written with lodepng's zlib because FreeImage neither
// reads nor writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imageio {

// False when a chunk claims to run past the end of the file. libpng would fail on such a file
// too, but only after allocating whatever the chunk claims (up to 2 GB).
bool pngChunksFitInFile(const uint8_t* png, size_t size);

// The decompressed profile of the file's iCCP chunk; empty when the bytes are not a PNG
// file, there is no iCCP chunk or the chunk is damaged.
std::vector<uint8_t> readPngIccProfile(const uint8_t* png, size_t size);

// The content of the file's eXIf chunk (an EXIF TIFF structure, "MM" or "II" first); empty
// when there is none or the bytes are not a PNG file.
std::vector<uint8_t> readPngExif(const uint8_t* png, size_t size);

// Rewrites an encoded PNG file so that it carries `profile` in an iCCP chunk right after
// IHDR; any iCCP or sRGB chunk it had is dropped (the two must not appear together). An
// empty profile only drops them. False (png unchanged) when png is not a well-formed chunk
// sequence or the profile cannot be compressed.
bool setPngIccProfile(std::vector<uint8_t>& png, const uint8_t* profile, size_t length);

// The fields of a PNG file's IHDR chunk.
struct PngHeader {
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, interlace = 0;
};
// False when png is not a well-formed chunk sequence that starts with IHDR.
bool readPngHeader(const uint8_t* png, size_t size, PngHeader& header);

// The pieces, in order, of a file of width × height pixels made from an encoded PNG file and
// new image data: the file's chunks with IHDR set to the new size and, where its first IDAT
// was, one IDAT chunk per piece of `idat` (its own IDAT chunks dropped). The pieces of idat are
// moved in, not copied, each between its chunk's 8-byte header and its CRC, so that the file
// can be written without being joined. Empty (idat untouched) when png is not a well-formed
// chunk sequence with IHDR and IDAT, or a piece is too long for a chunk.
std::vector<std::vector<uint8_t>> pngWithImageData(const std::vector<uint8_t>& png, uint32_t width, uint32_t height,
                                                   std::vector<std::vector<uint8_t>>& idat);

}  // namespace imageio
