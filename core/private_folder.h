// The per-user folder for the engine log and the compiled-kernel cache, and reading files
// from it safely. The shared temporary folder is writable by every user, so fixed names
// there would let another user redirect our writes or hand us files; this folder is ours
// alone: $XDG_CACHE_HOME/lumadermix, else ~/.cache/lumadermix, mode 0700, owned by us.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Creates the folder when needed and returns its path. Empty when it cannot be made or is
// not a real folder owned by this user (a symbolic link, another user's folder); then
// nothing is cached or logged. A folder of ours with wider permissions is narrowed to 0700.
std::string privateCacheFolder();

// Full path of fileName in the private folder; empty when there is no usable folder.
std::string privateCachePath(const std::string& fileName);

// Reads a whole file without following a symbolic link, and only when it is a regular file
// owned by this user and at most maxBytes long. False otherwise (bytes is then empty).
bool readOwnFile(const std::string& path, std::vector<unsigned char>& bytes, size_t maxBytes);

// True when path names a regular file (after links). Opening anything else may block
// forever (a FIFO) or read without end (a device).
bool isRegularFile(const std::string& path);
