#include "NNImage.h"

#include <algorithm>

namespace {
const char* const kFile = "NNInference/NNImage";
}

NNImage::NNImage(int width, int height, int channels, bool allocate, int* allocationCounter)
    : width(width), height(height), channels(channels), allocationCounter(allocationCounter) {
  if (allocate && elementCount() != 0) {
    allocatedSize = elementCount();
    ownsBuffer = true;
  }
}

NNImage::~NNImage() { releaseBuffer(); }

void NNImage::releaseBuffer() {
  if (ownsBuffer && buffer) {
    oclCheck(clReleaseMemObject(buffer), kFile, __LINE__);
    if (allocationCounter) --*allocationCounter;
  }
  buffer = nullptr;
  ownsBuffer = false;
  host.clear();
  host.shrink_to_fit();
}

bool NNImage::createBuffer(cl_context context, unsigned elements) {
  cl_int status = CL_SUCCESS;
  buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, size_t(elements) * sizeof(float), nullptr, &status);
  oclCheck(status, kFile, __LINE__);
  ownsBuffer = true;
  if (buffer && allocationCounter) ++*allocationCounter;
  return status == CL_SUCCESS && buffer;
}

void NNImage::allocateCPU() {
  if (!hostAllocated) {
    hostAllocated = true;
    if (host.empty()) host.resize(allocatedSize);
  }
  if (host.size() < elementCount()) host.resize(std::max(elementCount(), allocatedSize));
}

bool NNImage::copyFrom(const float* src, cl_command_queue queue) {
  if (!buffer || !src) return false;
  const cl_int status =
      clEnqueueWriteBuffer(queue, buffer, CL_TRUE, 0, elementCount() * sizeof(float), src, 0, nullptr, nullptr);
  return oclCheck(status, kFile, __LINE__);
}

bool NNImage::readFromGPU(cl_command_queue queue, cl_event**) {
  allocateCPU();
  if (!buffer || elementCount() == 0) return buffer != nullptr;
  cl_int status =
      clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, elementCount() * sizeof(float), host.data(), 0, nullptr, nullptr);
  if (!oclCheck(status, kFile, __LINE__)) return false;
  return oclCheck(clFlush(queue), kFile, __LINE__);
}
