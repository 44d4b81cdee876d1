// Reading and writing float32 arrays in NumPy's .npy format (version 1 and 2 headers,
// little-endian '<f4', C order). Images are (height, width, channels); a 2-D array is
// read as one channel.
#pragma once

#include <string>
#include <vector>

struct NpyImage {
  int height = 0, width = 0, channels = 0;
  std::vector<float> data;  // (y·width + x)·channels + c
};

// False with the reason in `error` for a missing, damaged or unsupported file.
bool readNpy(const std::string& path, NpyImage& image, std::string& error);
// Replaces `path` as a whole (atomic_file.h), so no half-written file remains.
bool writeNpy(const std::string& path, const NpyImage& image, std::string& error);
