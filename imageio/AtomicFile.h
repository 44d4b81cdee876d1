// Writing a whole file so that readers see either the old file or the complete new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace imageio {

// Writes the bytes to a new temporary file in path's folder, flushes it to disk and renames it
// over path. An existing file keeps its permissions; a new one gets 0666 less the umask. On any
// failure (folder missing or read-only, disk full, path is a folder) the temporary file is
// removed, path is left as it was and errorText names the file and the system's reason.
bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t size, std::string& errorText);

}  // namespace imageio
