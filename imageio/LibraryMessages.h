// Messages of FreeImage and of the libtiff inside it: kept per thread for our error texts
// instead of going to stderr.
#pragma once

#include <string>

namespace imageio {

// Installs the message handlers once per process; call before any FreeImage load.
void routeLibraryMessages();

// What the libraries reported on this thread since the last call, joined by "; " ("" if
// nothing); clears it and the TIFF read errors.
std::string takeLibraryMessage();

// The errors libtiff reported on this thread about image data (strips or tiles it could not
// read or decode, as in a file cut short) since the last take of either kind; clears them.
// FreeImage loads such a file anyway, with the missing rows made up.
std::string takeTiffReadErrors();

}  // namespace imageio
