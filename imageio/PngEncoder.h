// The image data of a PNG file (the zlib stream of its filtered rows), made on every core.
//
// The rows are cut into bands of about a megabyte. Each band is filtered (each row with the
// filter whose output has the smallest sum of bytes read as signed values, the heuristic
// libpng uses too, so files come out the same size) and deflated on its own, ending on a byte
// boundary with a sync flush; the bands follow one another in one stream, with the Adler-32
// of the whole at the end. A band does not refer back into the one before it, which costs a
// photo well under one percent of its size.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace imageio {

struct PngRows {
  int width = 0, height = 0;
  int bytesPerPixel = 0;  // 3 or 4 (8-bit RGB, RGBA), 6 or 8 (16-bit, big-endian samples)
  // Writes row y (0 = top) in PNG sample order to out (width × bytesPerPixel bytes). Called
  // from several threads at once.
  std::function<void(int y, uint8_t* out)> row;
};

// The zlib stream of the filtered rows, in pieces to be stored one IDAT chunk each; level is
// zlib's (0 … 9, or -1 for its default). Empty when memory runs out.
std::vector<std::vector<uint8_t>> encodePngImageData(const PngRows& rows, int level);

}  // namespace imageio
