// Messages of FreeImage and of the libtiff inside it: kept per thread for our error texts
// instead of going to stderr.
#pragma once

#include <string>

namespace imageio {

// Installs the message handlers once per process; call before any FreeImage load.
void routeLibraryMessages();

// What the libraries reported on this thread since the last call, joined by "; " ("" if
// nothing); clears it.
std::string takeLibraryMessage();

}  // namespace imageio
