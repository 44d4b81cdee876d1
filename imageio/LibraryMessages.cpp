#include "LibraryMessages.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace imageio {
namespace {

thread_local std::string messages;
thread_local std::string tiffReadErrors;

void record(const char* message) {
  if (!message || !*message) return;
  if (!messages.empty()) messages += "; ";
  messages += message;
}

void onFreeImageMessage(FREE_IMAGE_FORMAT, const char* message) { record(message); }

// The routines that read a file's directories and tags. Their errors are about metadata (an
// EXIF block a camera wrote badly), which FreeImage reads past; every other error is about the
// image data: a strip or tile that could not be read or decoded.
bool isTagOrDirectoryModule(const char* module) {
  if (!module) return false;
  for (const char* part : {"Directory", "Field", "Fetch", "Tag"})
    if (std::strstr(module, part)) return true;
  return false;
}

// libtiff complains through this about every EXIF tag FreeImage asks it for; those lines say
// nothing about the file, so they are dropped. Real errors are kept for the error text.
void onTiffError(const char* module, const char* format, va_list args) {
  if (module && std::strcmp(module, "TIFFFieldWithTag") == 0) return;
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  record(text);
  if (!isTagOrDirectoryModule(module)) {
    if (!tiffReadErrors.empty()) tiffReadErrors += "; ";
    tiffReadErrors += text;
  }
}

void onTiffWarning(const char*, const char*, va_list) {}

}  // namespace

void routeLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_SetOutputMessage(onFreeImageMessage);
    TIFFSetErrorHandler(onTiffError);
    TIFFSetWarningHandler(onTiffWarning);
  });
}

std::string takeLibraryMessage() {
  std::string taken;
  taken.swap(messages);
  tiffReadErrors.clear();
  return taken;
}

std::string takeTiffReadErrors() {
  std::string taken;
  taken.swap(tiffReadErrors);
  return taken;
}

}  // namespace imageio
