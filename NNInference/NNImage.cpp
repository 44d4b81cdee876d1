#include "NNImage.h"

#include <algorithm>
#include <cstdlib>

#include "image_template.h"

namespace {
const char* const kFile = "NNInference/NNImage";

// Large tensors on a CPU device live in memory the engine allocates itself, aligned to 2 MB
// and advised for huge pages: the driver's own allocations are touched a 4 KB page at a time
// in the first run, tens of thousands of page faults that cost a 1088 × 1088 tile more than
// the network itself. Memory shared with the host is what the CPU driver would use anyway.
constexpr size_t kLargeBuffer = size_t(4) << 20;

bool onCpuDevice(cl_context context) {
  cl_device_id device = nullptr;
  if (clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr) != CL_SUCCESS || !device)
    return false;
  cl_device_type type = 0;
  return clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS &&
         (type & CL_DEVICE_TYPE_CPU) != 0;
}

// The driver calls this once the buffer is gone and no command uses it any more.
void CL_CALLBACK releaseHostMemory(cl_mem, void* memory) { std::free(memory); }

// A buffer over huge-page memory, or null (status set) to fall back to the driver's memory.
cl_mem createHugePageBuffer(cl_context context, size_t bytes, cl_int& status) {
  void* memory = allocateHugePages(bytes);
  if (!memory) return nullptr;
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, bytes, memory, &status);
  if (buffer && clSetMemObjectDestructorCallback(buffer, releaseHostMemory, memory) == CL_SUCCESS) return buffer;
  if (buffer) clReleaseMemObject(buffer);  // nothing was enqueued on it: the memory is free again
  std::free(memory);
  return nullptr;
}
}  // namespace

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
  const size_t bytes = size_t(elements) * sizeof(float);
  if (bytes >= kLargeBuffer && onCpuDevice(context)) buffer = createHugePageBuffer(context, bytes, status);
  if (!buffer) buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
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
