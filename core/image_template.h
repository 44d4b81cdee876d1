// image_template: the image record every layer of the program passes around — a bare
// interleaved pixel buffer with its three dimensions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

// Asks the system to back a large, freshly allocated buffer with huge pages. A 24-megapixel
// float image is 70 000 ordinary pages, and on a virtual machine the first touch of each is
// a costly fault; with 2 MB pages there are 512 times fewer. Only advice: nothing changes
// where the system does not follow it.
inline void adviseHugePages(void* data, size_t bytes) {
#ifdef __linux__
  constexpr size_t kLarge = size_t(8) << 20;
  if (bytes < kLarge) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Memory for at least `bytes`, 2 MB-aligned and advised for huge pages as a whole (rounded
// up to whole 2 MB pages), for buffers that are allocated fresh and filled once. Release it
// with std::free; null when the system has none.
inline void* allocateHugePages(size_t bytes) {
  constexpr size_t kHugePage = size_t(2) << 20;
  const size_t rounded = bytes <= kHugePage ? kHugePage : (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, rounded);
  if (memory) adviseHugePages(memory, rounded);
  return memory;
}

// Interleaved pixels, row 0 first, no gaps between rows: element (x, y, c) is
// data[(y * width + x) * numChannels + c].
//
// A plain value: copying it copies the pointer, so a copy is a non-owning view. The owner
// releases the pixels with deallocate — there is no destructor; owned_image below does it.
// A buffer made by allocate holds one spare pixel beyond the image that no kernel touches.
template <typename T>
struct image_template {
  int32_t width = 0;
  int32_t height = 0;
  int32_t numChannels = 0;
  T* data = nullptr;

  // Drops the old pixels and makes an uninitialised buffer of the new shape. On failure
  // (out of memory or a negative dimension) the image is left empty and false comes back.
  bool allocate(int newWidth, int newHeight, int newChannels) {
    deallocate();
    if (newWidth < 0 || newHeight < 0 || newChannels < 0) return false;
    const uint64_t count =
        static_cast<uint64_t>(newWidth) * static_cast<uint64_t>(newHeight) * static_cast<uint64_t>(newChannels) +
        static_cast<uint64_t>(newChannels);
    if (count > SIZE_MAX / sizeof(T)) return false;
    data = new (std::nothrow) T[static_cast<size_t>(count)];
    if (!data) return false;
    adviseHugePages(data, static_cast<size_t>(count) * sizeof(T));
    width = newWidth;
    height = newHeight;
    numChannels = newChannels;
    return true;
  }

  // Releases the pixels (made by allocate, or handed over as new[]) and empties the record.
  void deallocate() {
    delete[] data;
    *this = image_template{};
  }

  // Keeps the buffer and its content when the shape is unchanged; otherwise allocate.
  bool realloc(int newWidth, int newHeight, int newChannels) {
    if (data && width == newWidth && height == newHeight && numChannels == newChannels) return true;
    return allocate(newWidth, newHeight, newChannels);
  }

  // "(width, height, numChannels)" for diagnostic messages.
  std::string shape() const {
    return "(" + std::to_string(width) + ", " + std::to_string(height) + ", " + std::to_string(numChannels) + ")";
  }

  // Number of image elements (the spare pixel not included).
  size_t elementCount() const {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(numChannels);
  }
};

// The owner of one image_template's pixels: releases them when it goes, moves but never
// copies. view() hands out the record as a non-owning view; release() hands the pixels to a
// new owner.
template <typename T>
class owned_image {
 public:
  owned_image() = default;
  ~owned_image() { reset(); }
  owned_image(owned_image&& other) noexcept : image_(std::exchange(other.image_, image_template<T>{})) {}
  owned_image& operator=(owned_image&& other) noexcept {
    if (this != &other) {
      reset();
      image_ = std::exchange(other.image_, image_template<T>{});
    }
    return *this;
  }
  owned_image(const owned_image&) = delete;
  owned_image& operator=(const owned_image&) = delete;

  bool allocate(int width, int height, int channels) { return image_.allocate(width, height, channels); }
  bool realloc(int width, int height, int channels) { return image_.realloc(width, height, channels); }
  void reset() { image_.deallocate(); }
  // Gives up ownership: the caller (or whoever it hands them to) now deallocates the pixels.
  image_template<T> release() { return std::exchange(image_, image_template<T>{}); }
  const image_template<T>& view() const { return image_; }
  T* data() const { return image_.data; }

 private:
  image_template<T> image_{};
};
