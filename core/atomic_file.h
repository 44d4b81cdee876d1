// Writing a whole file so that readers see either the old file or the complete new one. Every
// program file that is replaced as a whole (images, settings, network files, arrays, compiled
// kernels) is written through here; logs that are appended to are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One piece of a file's content; a file may be written from several pieces without joining them.
struct FileBytes {
  const void* data = nullptr;
  size_t size = 0;
};

// Writes the pieces, in order, to a new hidden temporary file in path's folder (created
// exclusively, never through a symbolic link), flushes it to disk, renames it over path and
// flushes the folder. A link at path is replaced, not followed. An existing file keeps its
// permissions; a new one gets 0666 less the umask. Temporary files that dead writers left in
// the folder (unlocked, untouched for an hour, no process of that id here) are removed first.
//
// On any failure (folder missing or read-only, disk full, path is a folder) the temporary file
// is removed, path is left as it was, errorText names the file and the system's reason
// ("Cannot create a file in <folder>: ..." or "Cannot write <path>: ..."), and errno holds
// that reason for callers that word their own message.
bool writeFileAtomically(const std::string& path, const std::vector<FileBytes>& pieces, std::string& errorText);

inline bool writeFileAtomically(const std::string& path, const void* data, size_t size, std::string& errorText) {
  return writeFileAtomically(path, {FileBytes{data, size}}, errorText);
}
