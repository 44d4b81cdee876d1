// ImageHandler — sections:
//   1. Helpers: bitmap ownership, reading a file, describing a bitmap
//   2. Decoding a file (format detection, profile, orientation) — shared by both loaders
//   3. loadMainImage / loadBatchImage
//   4. Colour profile: LoadICCProfile, SaveICC, GetICC
//   5. ClearImageData
//   6. Output: PrepareDataForSaving, SaveImageICC, WriteOutputFile
#include "ImageHandler.h"
#include "diagnostics.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "atomic_file.h"
#include "MemoryBudget.h"
#include "ExifOrientation.h"
#include "JpegExifGuard.h"
#include "LibraryMessages.h"
#include "PngChunks.h"
#include "PngEncoder.h"
#include "parallel_for.h"

namespace {

const char kNoMemoryTitle[] = "Not enough memory RAM!";
const char kThumbnailFailedTitle[] = "Failed to load image";
const char kProfileErrorTitle[] = "Retouching error: load CMS Profile.";

// ---------------------------------------------------------------------------------------------
// 1. Helpers
// ---------------------------------------------------------------------------------------------

enum class OutputKind { BGR8, BGRA8, RGB16, RGBA16, GREY8, GREY16 };

// PNG and TIFF keep 16 bits when the source had more than 8 (a TIFF also when the depth is
// unknown: pixels from a host), else 8; PNG is 8-bit RGBA, TIFF 8-bit RGBA with alpha; the
// rest (JPEG, BMP, ...) is 8-bit RGB. A grey output is one channel of the same depth.
OutputKind outputKindFor(int format, bool withAlpha, int sourceBitsPerChannel, bool grey = false) {
  const bool deepFormat = format == FIF_TIFF || format == FIF_PNG;
  const bool deep = deepFormat && (sourceBitsPerChannel > 8 || (sourceBitsPerChannel == 0 && format == FIF_TIFF));
  if (grey) return deep ? OutputKind::GREY16 : OutputKind::GREY8;
  if (deep) return withAlpha ? OutputKind::RGBA16 : OutputKind::RGB16;
  return format == FIF_PNG || (format == FIF_TIFF && withAlpha) ? OutputKind::BGRA8 : OutputKind::BGR8;
}

unsigned bitsPerPixel(OutputKind kind) {
  switch (kind) {
    case OutputKind::BGR8: return 24;
    case OutputKind::BGRA8: return 32;
    case OutputKind::RGB16: return 48;
    case OutputKind::RGBA16: return 64;
    case OutputKind::GREY8: return 8;
    case OutputKind::GREY16: return 16;
  }
  return 0;
}

FREE_IMAGE_TYPE imageTypeOf(OutputKind kind) {
  switch (kind) {
    case OutputKind::RGB16: return FIT_RGB16;
    case OutputKind::RGBA16: return FIT_RGBA16;
    case OutputKind::GREY16: return FIT_UINT16;
    default: return FIT_BITMAP;
  }
}

struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct MemoryDeleter {
  void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryDeleter>;

// Sets the reason a step failed and returns false, so failures read as one line.
bool failWith(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

std::string withReason(const std::string& what, const std::string& reason) {
  return reason.empty() ? what : what + ": " + reason;
}

// A copy of length bytes; null for no bytes or when memory runs out.
std::unique_ptr<uint8_t[]> copyOf(const void* data, uint32_t length) {
  if (!data || length == 0) return nullptr;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (copy) std::memcpy(copy.get(), data, length);
  return copy;
}

// The decoders read files of up to 4 GB from memory; a file is read whole, so it must fit in
// the memory the machine can give as well.
std::string fileTooLargeMessage(uint64_t size) {
  constexpr uint64_t kLargestDecodable = 0xffffffffu;
  const uint64_t available = imageio::availableMemory();
  const uint64_t limit = available > 0 ? std::min(kLargestDecodable, available) : kLargestDecodable;
  if (size <= limit) return "";
  return "The file is too large (" + std::to_string(size >> 20) + " MB; files up to " + std::to_string(limit >> 20) +
         " MB can be opened here)";
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = withReason("Cannot open " + path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    why = "Cannot open " + path + ": not a regular file";
    return false;
  }
  // Judged by its size before a byte is read: a sparse file can claim gigabytes in a few
  // blocks on disk, and reading it would take all of them in memory and minutes.
  const std::string tooLarge = fileTooLargeMessage(uint64_t(info.st_size));
  if (!tooLarge.empty()) {
    ::close(fd);
    why = tooLarge;
    return false;
  }
  bytes.resize(size_t(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const int readErrno = errno;
  ::close(fd);
  if (done != bytes.size()) {
    why = withReason("Cannot read " + path, std::strerror(readErrno));
    return false;
  }
  return true;
}

uint32_t readBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

SourceFileInfo describe(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format) {
  SourceFileInfo info;
  info.format = format;
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP:
      switch (FreeImage_GetColorType(bitmap)) {
        case FIC_RGB:
          info.channels = 3;
          info.bitsPerChannel = 8;
          break;
        case FIC_RGBALPHA:
        case FIC_CMYK:
          info.channels = 4;
          info.bitsPerChannel = 8;
          break;
        case FIC_PALETTE:
          info.channels = FreeImage_IsTransparent(bitmap) ? 4 : 3;
          info.bitsPerChannel = 8;
          break;
        default:
          info.channels = 1;
          info.bitsPerChannel = int(bpp);
          break;  // grey, 1 to 8 bits
      }
      break;
    case FIT_RGB16:
      info.channels = 3;
      info.bitsPerChannel = 16;
      break;
    case FIT_RGBA16:
      info.channels = 4;
      info.bitsPerChannel = 16;
      break;
    case FIT_RGBF:
      info.channels = 3;
      info.bitsPerChannel = 32;
      break;
    case FIT_RGBAF:
      info.channels = 4;
      info.bitsPerChannel = 32;
      break;
    default:
      info.channels = 1;
      info.bitsPerChannel = int(bpp);
      break;  // grey 16/32-bit, complex
  }
  return info;
}

bool hasUsablePixels(FIBITMAP* bitmap) {
  return bitmap && FreeImage_HasPixels(bitmap) && FreeImage_GetWidth(bitmap) > 0 && FreeImage_GetHeight(bitmap) > 0;
}

// FreeImage stores the bottom row first; the engine wants the top row first.
void copyRowsTopDown(FIBITMAP* floats, image_template<float>& image) {
  const size_t rowFloats = size_t(image.width) * size_t(image.numChannels);
  for (int y = 0; y < image.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(floats, image.height - 1 - y);
    std::memcpy(image.data + size_t(y) * rowFloats, line, rowFloats * sizeof(float));
  }
}

// Photos come as 8-bit RGB(A) or 16-bit RGB(A). Those are turned into float RGB here, row by
// row on every core, with FreeImage's own arithmetic (code / 255 or code / 65535), instead
// of through a full-size float bitmap that would then be copied once more.
bool convertsDirectly(FIBITMAP* bitmap) {
  switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP: {
      const FREE_IMAGE_COLOR_TYPE colour = FreeImage_GetColorType(bitmap);
      const unsigned bpp = FreeImage_GetBPP(bitmap);
      return (colour == FIC_RGB && bpp == 24) || (colour == FIC_RGBALPHA && bpp == 32);
    }
    case FIT_RGB16:
    case FIT_RGBA16: return true;
    default: return false;
  }
}

// In bands of `band` rows (one row when 0), each handed to `made` once converted.
void convertRowsTopDown(FIBITMAP* bitmap, image_template<float>& image, int band,
                        const std::function<void(image_template<float>, int, int)>& made) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
  const int step = type == FIT_BITMAP ? int(FreeImage_GetBPP(bitmap) / 8) : type == FIT_RGBA16 ? 4 : 3;
  const int width = image.width, height = image.height;
  const auto convertRow = [&](int y) {
    float* out = image.data + size_t(y) * size_t(width) * 3;
    const BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
    if (type == FIT_BITMAP) {
      for (int x = 0; x < width; ++x, line += step, out += 3) {
        out[0] = float(line[FI_RGBA_RED]) / 255.0F;
        out[1] = float(line[FI_RGBA_GREEN]) / 255.0F;
        out[2] = float(line[FI_RGBA_BLUE]) / 255.0F;
      }
      return;
    }
    const WORD* words = reinterpret_cast<const WORD*>(line);
    for (int x = 0; x < width; ++x, words += step, out += 3)
      for (int c = 0; c < 3; ++c) out[c] = float(words[c]) / 65535.0F;
  };
  const int rows = std::max(band, 1);
  parallelFor((height + rows - 1) / rows, [&](int begin, int end) {
    for (int b = begin; b < end; ++b) {
      const int first = b * rows, last = std::min(height, first + rows);
      for (int y = first; y < last; ++y) convertRow(y);
      if (band > 0 && made) made(image, first, last);
    }
  });
}

void attachProfile(FIBITMAP* bitmap, const uint8_t* data, size_t length) {
  if (data && length > 0)
    FreeImage_CreateICCProfile(bitmap, const_cast<uint8_t*>(data), long(length));
  else
    FreeImage_DestroyICCProfile(bitmap);
}

void copyMetadata(FIBITMAP* destination, FIBITMAP* source) {
  FreeImage_CloneMetadata(destination, source);
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
}

// The handler keeps the file's bitmap only for its metadata (and the profile, which FreeImage
// drops in the float conversion); a 1×1 carrier holds them without a second copy of the pixels.
FIBITMAP* metadataCarrier(FIBITMAP* loaded) {
  FIBITMAP* carrier = FreeImage_Allocate(1, 1, 24);
  if (carrier) copyMetadata(carrier, loaded);
  return carrier;
}

// ---------------------------------------------------------------------------------------------
// 2. Decoding a file
// ---------------------------------------------------------------------------------------------

struct DecodedFile {
  Bitmap bitmap;
  SourceFileInfo info;
  std::vector<uint8_t> profile;  // as embedded in the file, unchecked
};

// The formats the product opens. FreeImage reads many more, but its readers for the rarer
// ones are not robust against damaged files, and the file dialog offers only these.
bool isOpenableFormat(FREE_IMAGE_FORMAT format) {
  return format == FIF_JPEG || format == FIF_PNG || format == FIF_TIFF || format == FIF_BMP;
}

// The size the JPEG loader is asked to keep a width × height photo's larger side at or above
// (it decodes at 1/2, 1/4 or 1/8 scale), so that a thumbnail of thumbnailHeight rows is still
// made by reducing, whichever way up the photo turns; 0 (a whole decode) when no scale pays.
int jpegScaledDecodeSize(int width, int height, float thumbnailHeight) {
  const int shorter = std::min(width, height), longer = std::max(width, height);
  if (!(thumbnailHeight > 0.0f) || shorter <= 0) return 0;
  const double wanted = std::ceil(double(thumbnailHeight) * longer / shorter);
  return wanted < longer && wanted <= 0xffff ? int(wanted) : 0;
}

// Whether the rows of an uncompressed BMP end within the file. FreeImage reads a file cut
// short as if the rest were black, and the mask of that would be written as a success. Other
// headers and compressions are left to FreeImage (their data says where it ends).
bool bmpPixelsFitInFile(const uint8_t* bytes, size_t size) {
  const auto u16 = [bytes](size_t at) { return uint64_t(bytes[at]) | uint64_t(bytes[at + 1]) << 8; };
  const auto u32 = [&u16](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const auto magnitude = [](uint64_t value) { return uint64_t(std::llabs(int64_t(int32_t(uint32_t(value))))); };
  if (size < 26) return true;
  const uint64_t offset = u32(10), headerSize = u32(14);
  uint64_t width = 0, height = 0, bits = 0, compression = 0;
  if (headerSize == 12) {
    width = u16(18), height = u16(20), bits = u16(24);
  } else if (headerSize >= 40 && size >= 34) {
    width = magnitude(u32(18)), height = magnitude(u32(22)), bits = u16(28), compression = u32(30);
  } else {
    return true;
  }
  // RGB, or bit fields (3, 6), which an OS/2 header (64 bytes) does not have: its 3 is Huffman.
  const bool uncompressed = compression == 0 || (headerSize != 64 && (compression == 3 || compression == 6));
  if (!uncompressed) return true;
  const uint64_t rowBytes = (width * bits + 31) / 32 * 4;
  return offset <= size && (rowBytes == 0 || height <= (size - offset) / rowBytes);
}

// What masking a photo of sourceBitsPerChannel keeps beside it; an output not named yet counts
// as the deepest this program writes (16-bit RGBA).
imageio::MaskRun maskRunFor(const ImageHandler::MaskingPlan& plan, int sourceBitsPerChannel) {
  if (plan.outputPath.empty()) return {plan.windowless, bitsPerPixel(OutputKind::RGBA16) / 8};
  const FREE_IMAGE_FORMAT output = FreeImage_GetFIFFromFilename(plan.outputPath.c_str());
  return {plan.windowless, bitsPerPixel(outputKindFor(output, true, sourceBitsPerChannel)) / 8};
}

// How the file says its pixels are stored: the EXIF block FreeImage read (JPEG), the TIFF's own
// tag 274, which FreeImage does not hand on, or the PNG's eXIf chunk, which it does not read.
int storedOrientation(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, const uint8_t* bytes, size_t size) {
  if (format == FIF_TIFF) return imageio::readTiffOrientation(bytes, size);
  if (format == FIF_PNG) {
    const std::vector<uint8_t> exif = imageio::readPngExif(bytes, size);
    return imageio::readTiffOrientation(exif.data(), exif.size());
  }
  return imageio::readExifOrientation(bitmap);
}

// Format from the content, else from the name. The pixels are turned upright here (and an
// orientation tag set to 1) so that the engine, the preview and the output all see the photo
// the way viewers show it. With a thumbnail height, a large JPEG is decoded at a reduced scale
// (a list thumbnail needs no more).
bool decodeFile(const uint8_t* bytes, size_t size, const std::string& nameHint, DecodedFile& file, std::string& why,
                const std::function<void(int, int)>& headerRead, const ImageHandler::MaskingPlan& plan,
                float thumbnailHeight = 0.0f) {
  imageio::routeLibraryMessages();
  imageio::takeLibraryMessage();
  if (size == 0) return failWith(why, "The file is empty");
  if (size > 0xffffffffu) return failWith(why, "The file is too large");

  Memory memory(FreeImage_OpenMemory(const_cast<uint8_t*>(bytes), DWORD(size)));
  if (!memory) return failWith(why, "Not enough memory to open the file");
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(nameHint.c_str());
  if (!isOpenableFormat(format))
    return failWith(why, "Unknown image format (JPEG, PNG, TIFF and BMP files can be opened)");

  if (format == FIF_PNG && !imageio::pngChunksFitInFile(bytes, size))
    return failWith(why, "The PNG file is damaged (a chunk runs past the end of the file)");

  // FreeImage would read past the end of a damaged EXIF block; such a JPEG loads without it.
  std::vector<uint8_t> withoutExif;
  if (format == FIF_JPEG && !imageio::jpegExifIsSound(bytes, size)) {
    withoutExif = imageio::jpegWithoutExif(bytes, size);
    memory.reset(FreeImage_OpenMemory(withoutExif.data(), DWORD(withoutExif.size())));
    if (!memory) return failWith(why, "Not enough memory to open the file");
  }

  // The header first: a small file can declare an image far larger than this machine can mask,
  // and decoding it would take that memory before the answer.
  int flags = format == FIF_JPEG ? JPEG_ACCURATE : 0;
  {
    Bitmap header(FreeImage_LoadFromMemory(format, memory.get(), FIF_LOAD_NOPIXELS));
    FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
    if (header) {
      const int width = int(FreeImage_GetWidth(header.get())), height = int(FreeImage_GetHeight(header.get()));
      const std::string tooLarge =
          imageio::photoTooLargeMessage(unsigned(width), unsigned(height), (FreeImage_GetBPP(header.get()) + 7) / 8,
                                        maskRunFor(plan, describe(header.get(), format).bitsPerChannel));
      if (!tooLarge.empty()) return failWith(why, tooLarge);
      if (format == FIF_BMP && !bmpPixelsFitInFile(bytes, size))
        return failWith(why, "The BMP file is incomplete (its pixels run past the end of the file)");
      if (headerRead) {
        // The size the photo will have: it is turned upright below.
        const bool sideways = imageio::orientationSwapsSides(storedOrientation(format, header.get(), bytes, size));
        headerRead(sideways ? height : width, sideways ? width : height);
      }
      if (format == FIF_JPEG) flags |= jpegScaledDecodeSize(width, height, thumbnailHeight) << 16;
    }
  }
  file.bitmap.reset(FreeImage_LoadFromMemory(format, memory.get(), flags));
  if (!file.bitmap) {
    const std::string what = std::string("Cannot decode the ") + FreeImage_GetFormatFromFIF(format) + " file";
    return failWith(why, withReason(what, imageio::takeLibraryMessage()));
  }
  const std::string tiffErrors = imageio::takeTiffReadErrors();
  if (format == FIF_TIFF && !tiffErrors.empty())
    return failWith(why, "The TIFF file is damaged or incomplete (" + tiffErrors + ")");
  // libjpeg fills a cut-off file with grey and only warns; a half-grey photo is not a load.
  const std::string warnings = imageio::takeLibraryMessage();
  if (format == FIF_JPEG && warnings.find("Premature end of JPEG file") != std::string::npos)
    return failWith(why, "The JPEG file is incomplete (Premature end of JPEG file)");
  file.info = describe(file.bitmap.get(), format);

  const FIICCPROFILE* embedded = FreeImage_GetICCProfile(file.bitmap.get());
  if (embedded && embedded->data && embedded->size > 0) {
    const auto* data = static_cast<const uint8_t*>(embedded->data);
    file.profile.assign(data, data + embedded->size);
  } else if (format == FIF_PNG) {
    file.profile = imageio::readPngIccProfile(bytes, size);
  }

  const int orientation = storedOrientation(format, file.bitmap.get(), bytes, size);
  file.bitmap.reset(imageio::turnUpright(file.bitmap.release(), orientation));
  return true;
}

// The profile of the main image must agree with its own header's size field.
std::vector<uint8_t> checkedProfile(std::vector<uint8_t> profile) {
  if (profile.empty()) return profile;
  if (profile.size() < 4) return {};
  const uint32_t declared = readBE32(profile.data());
  if (declared == profile.size()) return profile;
  logDiagnostic("ICC profile of " + std::to_string(profile.size()) + " bytes declares " + std::to_string(declared));
  return {};
}

// Catmull-Rom down to at most targetHeight rows (width in proportion, at least one pixel),
// then float RGBA. Never scales up.
Bitmap thumbnailRGBAF(FIBITMAP* bitmap, float targetHeight) {
  const int width = int(FreeImage_GetWidth(bitmap));
  const int height = int(FreeImage_GetHeight(bitmap));
  const float ratio = height > 0 ? targetHeight / float(height) : 1.0f;
  if (!(ratio < 1.0f)) return Bitmap(FreeImage_ConvertToRGBAF(bitmap));
  const int newWidth = std::max(1, int(float(width) * ratio));
  const int newHeight = std::max(1, int(float(height) * ratio));
  Bitmap scaled(FreeImage_Rescale(bitmap, newWidth, newHeight, FILTER_CATMULLROM));
  if (!scaled) return nullptr;
  return Bitmap(FreeImage_ConvertToRGBAF(scaled.get()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 3. Loaders
// ---------------------------------------------------------------------------------------------

ImageHandler::~ImageHandler() { ClearImageData(); }

bool ImageHandler::fail(const std::string& why) {
  loadError = why;
  return false;
}

void ImageHandler::dropSourceBitmap() {
  FreeImage_Unload(sourceBitmap);
  sourceBitmap = nullptr;
}

bool ImageHandler::loadFile(const std::string& filePath, Layout layout, float targetHeight, bool& errorFlag,
                            std::string& errorTitle) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!readWholeFile(filePath, bytes, why)) {
    dropSourceBitmap();
    return fail(why);
  }
  return loadFromMemory(bytes.data(), bytes.size(), filePath, layout, targetHeight, errorFlag, errorTitle);
}

bool ImageHandler::loadMainImage(const std::string& filePath, void*, bool& errorFlag, std::string& errorTitle) {
  path = filePath;
  return loadFile(filePath, Layout::RGB, 0, errorFlag, errorTitle);
}

bool ImageHandler::loadMainImageFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint,
                                           bool& errorFlag, std::string& errorTitle) {
  return loadFromMemory(bytes, size, nameHint, Layout::RGB, 0, errorFlag, errorTitle);
}

bool ImageHandler::loadBatchImage(const std::string& filePath, float targetHeight, void*, bool& errorFlag,
                                  std::string& errorTitle) {
  return loadFile(filePath, Layout::RGBA, targetHeight, errorFlag, errorTitle);
}

bool ImageHandler::loadBatchImageFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint,
                                            float targetHeight, bool& errorFlag, std::string& errorTitle) {
  return loadFromMemory(bytes, size, nameHint, Layout::RGBA, targetHeight, errorFlag, errorTitle);
}

// Everything is decoded into locals first and handed to the handler only at the end, so a
// failed load leaves the image and the profile as they were (and no source bitmap).
bool ImageHandler::loadFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint, Layout layout,
                                  float targetHeight, bool& errorFlag, std::string& errorTitle) {
  loadError.clear();
  dropSourceBitmap();

  const bool rgb = layout == Layout::RGB;
  const std::function<void(int, int)> noHook;
  DecodedFile file;
  if (!decodeFile(bytes, size, nameHint, file, loadError, rgb ? headerRead : noHook,
                  rgb ? maskingPlan : ImageHandler::MaskingPlan{}, rgb ? 0.0f : targetHeight))
    return false;
  const std::vector<uint8_t> profile = rgb ? checkedProfile(std::move(file.profile)) : std::move(file.profile);

  const bool direct = rgb && convertsDirectly(file.bitmap.get()) && hasUsablePixels(file.bitmap.get());
  Bitmap floats;
  if (!direct)
    floats = rgb ? Bitmap(FreeImage_ConvertToRGBF(file.bitmap.get())) : thumbnailRGBAF(file.bitmap.get(), targetHeight);
  if (!direct && !hasUsablePixels(floats.get())) {
    if (!rgb) {
      errorFlag = true;
      errorTitle = kThumbnailFailedTitle;
    }
    return fail(withReason("The image could not be converted to float pixels", imageio::takeLibraryMessage()));
  }
  // Only the metadata of the file is kept; when a float bitmap was made, the file's pixels
  // go before the float buffer is made.
  Bitmap carrier(metadataCarrier(file.bitmap.get()));
  if (!direct) file.bitmap.reset();

  image_template<float> pixels;
  FIBITMAP* converted = direct ? file.bitmap.get() : floats.get();
  const int width = int(FreeImage_GetWidth(converted));
  const int height = int(FreeImage_GetHeight(converted));
  if (!pixels.allocate(width, height, rgb ? 3 : 4)) {
    errorFlag = true;
    errorTitle = kNoMemoryTitle;
    return fail("Not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image");
  }
  if (direct)
    convertRowsTopDown(converted, pixels, rgb && conversionBand ? conversionBand() : 0, rowsConverted);
  else
    copyRowsTopDown(converted, pixels);
  file.bitmap.reset();

  image.deallocate();
  image = pixels;
  sourceInfo = file.info;
  LoadICCProfile(profile.empty() ? nullptr : profile.data(), uint32_t(profile.size()), nullptr, errorFlag, errorTitle);
  sourceBitmap = carrier.release();
  if (sourceBitmap) attachProfile(sourceBitmap, iccData.get(), iccLength);
  return true;
}

// ---------------------------------------------------------------------------------------------
// 4. Colour profile
// ---------------------------------------------------------------------------------------------

int ImageHandler::LoadICCProfile(const void* data, uint32_t length, void*, bool& errorFlag, std::string& errorTitle) {
  try {
    cmsHPROFILE profile = data && length > 0 ? cmsOpenProfileFromMem(data, length) : nullptr;
    // The engine's pixels are RGB: a grey or CMYK profile does not describe them.
    const bool usable = profile && cmsGetColorSpace(profile) == cmsSigRgbData;
    if (!usable) {
      if (profile) cmsCloseProfile(profile);
      profile = cmsCreate_sRGBProfile();
    }
    SaveICC(usable ? data : nullptr, usable ? length : 0);
    return cmsCloseProfile(profile);
  } catch (...) {
    errorFlag = true;
    errorTitle = kProfileErrorTitle;
    return 0;
  }
}

void ImageHandler::SaveICC(const void* data, uint32_t length) {
  if (data == iccData.get()) return;
  // Copy before releasing: data may point into the array we hold.
  std::unique_ptr<uint8_t[]> copy = copyOf(data, length);
  iccLength = copy ? length : 0;
  iccData = std::move(copy);
  iccChanged = true;
}

void ImageHandler::GetICC(uint8_t** data, uint32_t* length) {
  assert(data && length && "GetICC needs somewhere to put the copy and its length");
  std::unique_ptr<uint8_t[]> previous(*data);  // the caller's earlier copy goes
  std::unique_ptr<uint8_t[]> copy = copyOf(iccData.get(), iccLength);
  *length = copy ? iccLength : 0;
  *data = copy.release();
  iccChanged = false;
}

// ---------------------------------------------------------------------------------------------
// 5. ClearImageData
// ---------------------------------------------------------------------------------------------

void ImageHandler::ClearImageData() {
  iccData.reset();
  iccLength = 0;
  iccChanged = false;
  dropSourceBitmap();
  sourceInfo = SourceFileInfo{};
  outputPixels.reset();
  releaseOutputBitmap();
  image.deallocate();
}

void ImageHandler::releaseOutputBitmap() {
  FreeImage_Unload(outputBitmap);
  outputBitmap = nullptr;
  outputBits.reset();
}

// ---------------------------------------------------------------------------------------------
// 6. Output
// ---------------------------------------------------------------------------------------------

namespace {

// Rounded, not truncated: a value read from an 8- or 16-bit file comes back as the same code.
template <unsigned Max>
unsigned toUnorm(float value) {
  if (!(value > 0.0f)) return 0;  // NaN too
  if (value >= 1.0f) return Max;
  return unsigned(value * float(Max) + 0.5f);
}

// zlib's fastest level. Photo pixels are noise to deflate: at 24 MP the default level (6)
// takes about three times as long for files about a quarter smaller (bench/file_bench).
constexpr int kPngLevel = PNG_Z_BEST_SPEED;

// A bitmap over pixels of our own, 2 MB-aligned and advised for huge pages: FreeImage's own
// bitmaps are cleared when made, and at 24 megapixels that first touch alone is some 24 000
// page faults. Each row's padding is cleared as the row is filled (fillLine's caller).
FIBITMAP* allocateOutput(OutputKind kind, int width, int height,
                         std::unique_ptr<uint8_t, ImageHandler::FreeDeleter>& bits) {
  const unsigned bpp = bitsPerPixel(kind);
  const size_t pitch = (size_t(width) * bpp + 31) / 32 * 4;
  bits.reset(static_cast<uint8_t*>(allocateHugePages(pitch * size_t(height))));
  if (!bits) return nullptr;
  const bool colour8 = kind == OutputKind::BGR8 || kind == OutputKind::BGRA8;
  FIBITMAP* bitmap = FreeImage_ConvertFromRawBitsEx(FALSE, bits.get(), imageTypeOf(kind), width, height, int(pitch),
                                                    bpp, colour8 ? FI_RGBA_RED_MASK : 0,
                                                    colour8 ? FI_RGBA_GREEN_MASK : 0, colour8 ? FI_RGBA_BLUE_MASK : 0);
  if (!bitmap) {
    bits.reset();
    return nullptr;
  }
  if (kind == OutputKind::GREY8) {  // a grey ramp: the file is written as grey, not as colours
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i) palette[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
  }
  return bitmap;
}

// One scan line from one RGBA float row; alpha is 1 unless withAlpha.
void fillLine(OutputKind kind, const float* row, int width, bool withAlpha, BYTE* line) {
  for (int x = 0; x < width; ++x, row += 4) {
    const float alpha = withAlpha ? row[3] : 1.0f;
    switch (kind) {
      case OutputKind::BGR8:
      case OutputKind::BGRA8: {
        const int step = kind == OutputKind::BGRA8 ? 4 : 3;
        BYTE* p = line + x * step;
        p[FI_RGBA_RED] = BYTE(toUnorm<255>(row[0]));
        p[FI_RGBA_GREEN] = BYTE(toUnorm<255>(row[1]));
        p[FI_RGBA_BLUE] = BYTE(toUnorm<255>(row[2]));
        if (step == 4) p[FI_RGBA_ALPHA] = BYTE(toUnorm<255>(alpha));
        break;
      }
      case OutputKind::RGB16: {
        FIRGB16& p = reinterpret_cast<FIRGB16*>(line)[x];
        p = {WORD(toUnorm<65535>(row[0])), WORD(toUnorm<65535>(row[1])), WORD(toUnorm<65535>(row[2]))};
        break;
      }
      case OutputKind::RGBA16: {
        FIRGBA16& p = reinterpret_cast<FIRGBA16*>(line)[x];
        p = {WORD(toUnorm<65535>(row[0])), WORD(toUnorm<65535>(row[1])), WORD(toUnorm<65535>(row[2])),
             WORD(toUnorm<65535>(alpha))};
        break;
      }
      case OutputKind::GREY8: line[x] = BYTE(toUnorm<255>(row[0])); break;
      case OutputKind::GREY16: reinterpret_cast<WORD*>(line)[x] = WORD(toUnorm<65535>(row[0])); break;
    }
  }
}

// An encoded file as pieces to be written one after the other (a PNG's image data is not
// joined to the rest: at 24 megapixels that copy alone is tens of megabytes).
using EncodedFile = std::vector<std::vector<uint8_t>>;

// The bytes FreeImage writes for a bitmap in the given format, or empty.
std::vector<uint8_t> saveToMemory(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags) {
  Memory memory(FreeImage_OpenMemory());
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!memory || !FreeImage_SaveToMemory(format, bitmap, memory.get(), flags) ||
      !FreeImage_AcquireMemory(memory.get(), &data, &size))
    return {};
  return std::vector<uint8_t>(data, data + size);
}

// Every alpha byte of a 32-bit bitmap is 255.
bool opaque(FIBITMAP* bitmap) {
  const int width = int(FreeImage_GetWidth(bitmap)), height = int(FreeImage_GetHeight(bitmap));
  std::atomic<bool> seeThrough{false};
  parallelFor(height, [&](int begin, int end) {
    for (int y = begin; y < end && !seeThrough; ++y) {
      const BYTE* line = FreeImage_GetScanLine(bitmap, y);
      for (int x = 0; x < width; ++x)
        if (line[x * 4 + FI_RGBA_ALPHA] != 0xFF) {
          seeThrough = true;
          break;
        }
    }
  });
  return !seeThrough;
}

// PNG files of 24/32-bit and 16-bit RGB(A) bitmaps, with the image data compressed on every
// core (PngEncoder.h). FreeImage writes the file's other chunks, for a 1 × 1 bitmap of the same
// kind with the same metadata, profile and — as FreeImage writes a 32-bit bitmap as RGB or RGBA
// by its content — the same opacity; its IHDR then says which samples the rows carry. False
// for any other bitmap or flag, or when something fails: FreeImage then writes the whole file.
bool encodePngOnEveryCore(FIBITMAP* bitmap, int flags, const std::function<bool(std::vector<uint8_t>&)>& withProfile,
                          EncodedFile& file) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  const bool eightBit = type == FIT_BITMAP && (bpp == 24 || bpp == 32);
  if ((!eightBit && type != FIT_RGB16 && type != FIT_RGBA16) || (flags & PNG_INTERLACED)) return false;
  const bool withAlpha = bpp == 32 || type == FIT_RGBA16;
  const bool seeThrough = bpp == 32 && !opaque(bitmap);
  Bitmap carrier(FreeImage_AllocateT(type, 1, 1, int(bpp), FreeImage_GetRedMask(bitmap), FreeImage_GetGreenMask(bitmap),
                                     FreeImage_GetBlueMask(bitmap)));
  if (!carrier) return false;
  copyMetadata(carrier.get(), bitmap);
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile && profile->data && profile->size > 0)
    FreeImage_CreateICCProfile(carrier.get(), profile->data, profile->size);
  RGBQUAD background{};
  if (FreeImage_GetBackgroundColor(bitmap, &background)) FreeImage_SetBackgroundColor(carrier.get(), &background);
  if (bpp == 32) FreeImage_GetScanLine(carrier.get(), 0)[FI_RGBA_ALPHA] = seeThrough ? 0 : 0xFF;

  std::vector<uint8_t> png = saveToMemory(carrier.get(), FIF_PNG, flags);
  imageio::PngHeader header;
  if (png.empty() || !withProfile(png) || !imageio::readPngHeader(png.data(), png.size(), header)) return false;
  const int channels = header.colourType == 6 ? 4 : header.colourType == 2 ? 3 : 0;
  const bool usable = channels != 0 && header.bitDepth == (eightBit ? 8 : 16) && header.interlace == 0 &&
                      (channels == 4 ? withAlpha : !seeThrough);
  if (!usable) return false;

  const int width = int(FreeImage_GetWidth(bitmap)), height = int(FreeImage_GetHeight(bitmap));
  imageio::PngRows rows;
  rows.width = width;
  rows.height = height;
  rows.bytesPerPixel = channels * (eightBit ? 1 : 2);
  rows.row = [=](int y, uint8_t* out) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
    if (eightBit) {
      const int step = int(bpp / 8);
      for (int x = 0; x < width; ++x, line += step, out += channels) {
        out[0] = line[FI_RGBA_RED];
        out[1] = line[FI_RGBA_GREEN];
        out[2] = line[FI_RGBA_BLUE];
        if (channels == 4) out[3] = line[FI_RGBA_ALPHA];
      }
      return;
    }
    const WORD* words = reinterpret_cast<const WORD*>(line);
    const int step = type == FIT_RGBA16 ? 4 : 3;
    for (int x = 0; x < width; ++x, words += step)
      for (int c = 0; c < channels; ++c) {
        *out++ = uint8_t(words[c] >> 8);
        *out++ = uint8_t(words[c] & 0xFF);
      }
  };
  const int level = (flags & PNG_Z_NO_COMPRESSION) ? 0 : (flags & 0x0F) ? (flags & 0x0F) : -1;
  std::vector<std::vector<uint8_t>> idat = imageio::encodePngImageData(rows, level);
  if (idat.empty()) return false;
  file = imageio::pngWithImageData(png, uint32_t(width), uint32_t(height), idat);
  return !file.empty();
}

bool encode(FIBITMAP* bitmap, int format, int flags, EncodedFile& file, std::string& why) {
  const auto fif = FREE_IMAGE_FORMAT(format);
  const bool writable = fif != FIF_UNKNOWN && FreeImage_FIFSupportsWriting(fif) &&
                        FreeImage_FIFSupportsExportType(fif, FreeImage_GetImageType(bitmap)) &&
                        (FreeImage_GetImageType(bitmap) != FIT_BITMAP ||
                         FreeImage_FIFSupportsExportBPP(fif, int(FreeImage_GetBPP(bitmap))));
  if (!writable) return failWith(why, "this file type cannot be written (use .png, .tif or .jpg)");
  imageio::routeLibraryMessages();
  imageio::takeLibraryMessage();
  // FreeImage writes no profile into PNG files: it is added to the file's chunks.
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  const auto withProfile = [profile](std::vector<uint8_t>& png) {
    return !profile || !profile->data || profile->size <= 0 ||
           imageio::setPngIccProfile(png, static_cast<const uint8_t*>(profile->data), size_t(profile->size));
  };
  if (fif == FIF_PNG && encodePngOnEveryCore(bitmap, flags, withProfile, file)) return true;
  imageio::takeLibraryMessage();
  file = {saveToMemory(bitmap, fif, flags)};
  if (file[0].empty())
    return failWith(why, withReason("the image could not be encoded", imageio::takeLibraryMessage()));
  if (fif == FIF_PNG && !withProfile(file[0])) return failWith(why, "the colour profile could not be added");
  return true;
}

}  // namespace

bool ImageHandler::PrepareDataForSaving(const std::string& filePath, bool withAlpha) {
  if (!outputPixels) return false;
  const size_t rowFloats = size_t(image.width) * 4;
  const float* pixels = outputPixels.get();
  return PrepareDataForSaving(filePath, withAlpha,
                              [pixels, rowFloats](int y, float*) { return pixels + size_t(y) * rowFloats; });
}

bool ImageHandler::PrepareDataForSaving(const std::string& filePath, bool withAlpha, const OutputRows& rows) {
  releaseOutputBitmap();
  outputFormat = FreeImage_GetFIFFromFilename(filePath.c_str());
  const OutputKind kind = outputKindFor(outputFormat, withAlpha, sourceInfo.bitsPerChannel, greyOutput);
  outputBitmap = allocateOutput(kind, image.width, image.height, outputBits);
  if (!outputBitmap) return false;
  const size_t used = size_t(image.width) * bitsPerPixel(kind) / 8, pitch = FreeImage_GetPitch(outputBitmap);
  std::atomic<bool> outOfMemory{false};
  parallelFor(image.height, [&](int begin, int end) {
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[size_t(image.width) * 4]);
    if (!scratch) {
      outOfMemory = true;
      return;
    }
    for (int i = begin; i < end; ++i) {
      const float* row = rows(image.height - 1 - i, scratch.get());
      BYTE* line = FreeImage_GetScanLine(outputBitmap, i);
      fillLine(kind, row, image.width, withAlpha, line);
      std::memset(line + used, 0, pitch - used);
    }
  });
  if (!outOfMemory) return true;
  releaseOutputBitmap();
  return false;
}

void ImageHandler::SaveImageICC() {
  outputPixels.reset();
  if (!outputBitmap) return;
  if (sourceBitmap) {
    copyMetadata(outputBitmap, sourceBitmap);
    outputBitmap = imageio::applyExifOrientation(outputBitmap);
  }
  // A grey mask is not a picture in the photo's colours: an RGB profile would not describe it.
  if (greyOutput)
    attachProfile(outputBitmap, nullptr, 0);
  else
    attachProfile(outputBitmap, iccData.get(), iccLength);
  saveFlags = outputFormat == FIF_TIFF   ? TIFF_LZW
              : outputFormat == FIF_JPEG ? JPEG_QUALITYSUPERB
              : outputFormat == FIF_PNG  ? kPngLevel
                                         : 0;
}

bool ImageHandler::WriteOutputFile(const std::string& filePath, std::string& errorText) {
  // The save ends here either way: the bitmap goes, then the pixels it wraps.
  std::unique_ptr<uint8_t, FreeDeleter> bits = std::move(outputBits);
  std::unique_ptr<FIBITMAP, BitmapDeleter> bitmap(outputBitmap);
  outputBitmap = nullptr;
  const std::string cannotSave = "Cannot save " + filePath + ": ";
  if (!bitmap) return failWith(errorText, cannotSave + "no image was prepared for saving");

  EncodedFile file;
  std::string why;
  if (!encode(bitmap.get(), outputFormat, saveFlags, file, why)) return failWith(errorText, cannotSave + why);
  // Encoded, the pixels are not needed while the file is written.
  bitmap.reset();
  bits.reset();
  std::vector<FileBytes> pieces;
  for (const std::vector<uint8_t>& piece : file) pieces.push_back({piece.data(), piece.size()});
  return writeFileAtomically(filePath, pieces, errorText);
}
