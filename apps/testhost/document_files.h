// Image files as host documents: the colours become the colour planes, an alpha channel the
// transparency; the result goes back to files (the colours, and the layer mask as a grey file).
#pragma once

#include <string>

#include "test_host.h"

namespace testhost {

// Reads an image file into an RGB document of the given depth (8, 16 or 32; 0 keeps the
// file's: 16 for 16-bit files, 32 for float files, else 8). False with a message.
bool loadDocument(const std::string& path, int depth, Document& document, std::string& error);
// Writes the colour planes (with the transparency as alpha when there is one).
bool saveColours(const Document& document, const std::string& path, std::string& error);
// Writes one plane as a grey image (8 or 16 bits; 32-bit planes as 16 bits).
bool savePlane(const Plane& plane, const std::string& path, std::string& error);

}  // namespace testhost
