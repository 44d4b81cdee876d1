// NNImage: one layer's output tensor, W × H × C float32, interleaved
// (element (x, y, c) at (y·W + x)·C + c), with its device buffer and a host copy.
//
// The buffer is either owned (created by this image, sized allocatedSize elements,
// which is at least the largest image that shares it) or borrowed from an earlier
// layer's image by the buffer-sharing pass.
#pragma once

#include <string>
#include <vector>

#include "NNOpenCL.h"

// One input size of a model.
struct image_sizes {
  int width = 0;
  int height = 0;
  int channels = 0;
};

class NNImage {
 public:
  // With allocate set and a non-empty size the image is marked to own a buffer of its own size.
  NNImage(int width, int height, int channels, bool allocate, int* allocationCounter);
  ~NNImage();
  NNImage(const NNImage&) = delete;
  NNImage& operator=(const NNImage&) = delete;

  // Creates a read-write buffer of `elements` floats and marks the image as its owner.
  bool createBuffer(cl_context context, unsigned elements);
  // Sizes the host copy (once to allocatedSize, then at least to the image's own size).
  void allocateCPU();
  // Blocking write of the image's elements from src.
  bool copyFrom(const float* src, cl_command_queue queue);
  // Blocking read of the image's elements into the host copy.
  bool readFromGPU(cl_command_queue queue, cl_event** unused = nullptr);

  size_t elementCount() const { return size_t(width) * size_t(height) * size_t(channels); }
  float* hostData() { return host.empty() ? nullptr : host.data(); }

  int width = 0, height = 0, channels = 0;
  std::vector<float> host;
  cl_mem buffer = nullptr;
  bool ownsBuffer = false;
  size_t allocatedSize = 0;
  bool hostAllocated = false;
  std::string logName;

 private:
  void releaseBuffer();
  int* allocationCounter = nullptr;
};
