// FreeImage 3.18 reads EXIF blocks of JPEG files without checking their bounds: an IFD that
// claims more entries than its block holds crashes the whole process. Before a JPEG reaches
// FreeImage, its EXIF blocks are checked here and dropped when they are not sound; the pixels
// still load, only that metadata is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imageio {

// True when every place in the file that libjpeg could take for an EXIF block (APP1
// "Exif\0\0") holds a well-formed TIFF structure: IFD0, the IFDs chained after it and its
// Exif, GPS and Interoperability IFDs lie inside the block, and so does every value they point
// to. Not a JPEG: true.
bool jpegExifIsSound(const uint8_t* jpeg, size_t size);

// The JPEG without those blocks (everything else unchanged).
std::vector<uint8_t> jpegWithoutExif(const uint8_t* jpeg, size_t size);

}  // namespace imageio
