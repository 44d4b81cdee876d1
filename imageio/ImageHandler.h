// ImageHandler: the engine's link to image files.
//
// Loading reads a file with FreeImage into a float image (row 0 = top row), keeps the file's
// metadata and a copy of its embedded ICC profile. Saving turns the engine's RGBA float result
// into a bitmap of the depth the output format calls for, carries the metadata over, applies
// the EXIF orientation, attaches the profile and writes the file through a temporary file in
// the destination folder, so a failed write never leaves a partial file behind.
//
// PNG profiles are read and written with lodepng (FreeImage ignores them in PNG files).
//
// One handler is used by one thread at a time; separate handlers may load in parallel.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "image_template.h"

struct FIBITMAP;

// What the loaded file itself held, before the conversion to float.
struct SourceFileInfo {
  int format = -1;         // FreeImage format code, -1 when nothing was loaded from a file
  int channels = 0;        // colour channels of the file (1 grey, 3 RGB, 4 RGBA)
  int bitsPerChannel = 0;  // 1, 4, 8, 16 or 32
};

class ImageHandler {
 public:
  // Releases memory from malloc and its relatives.
  struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };

  ImageHandler() = default;
  // Releases everything the handler holds (ClearImageData).
  virtual ~ImageHandler();
  ImageHandler(const ImageHandler&) = delete;
  ImageHandler& operator=(const ImageHandler&) = delete;

  // --- Loading -------------------------------------------------------------------------------

  // Loads a file as the 3-channel float RGB image. False when the file cannot be read or
  // decoded (GetLoadError says why); running out of memory also sets errorFlag and the title
  // "Not enough memory RAM!". On failure the image and the profile are left as they were and
  // no source bitmap is held.
  bool loadMainImage(const std::string& path, void* unused, bool& errorFlag, std::string& errorTitle);
  // The same for a file already in memory; nameHint (a file name) helps detect the format.
  bool loadMainImageFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint, bool& errorFlag,
                               std::string& errorTitle);

  // Called on the decoding thread when the header of a main image (loadMainImage…) has passed
  // the memory check, before its pixels are decoded, with the size the image will have (a JPEG
  // turned upright by its orientation tag): a caller can get ready for a photo of that size
  // while it is decoded. Empty by default.
  std::function<void(int width, int height)> headerRead;
  // What a main image is loaded for, which decides the memory its size is checked against
  // (MemoryBudget.h): a windowless engine keeps no full-size network answer, and the file it
  // will write (outputPath; when empty, the deepest output) sets the size of its output bitmap.
  struct MaskingPlan {
    bool windowless = false;
    std::string outputPath;
  };
  MaskingPlan maskingPlan;
  // For a main image of 8 or 16 bits per channel: asked once, right before its float rows are
  // made, for a band height (0: none, the default when empty). With one, the rows are made in
  // bands of that many (each starting at a multiple of it) and rowsConverted is called for each
  // band on the thread that made it, right after it, while it is in the cache: a caller can
  // derive a reduction of the photo there instead of reading all of it again.
  std::function<int()> conversionBand;
  std::function<void(image_template<float> image, int rowBegin, int rowEnd)> rowsConverted;

  // Loads a file as a 4-channel float RGBA thumbnail at most targetHeight rows high (scaled
  // down with Catmull-Rom; never scaled up). Errors as above, plus "Failed to load image".
  bool loadBatchImage(const std::string& path, float targetHeight, void* unused, bool& errorFlag,
                      std::string& errorTitle);
  bool loadBatchImageFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint, float targetHeight,
                                bool& errorFlag, std::string& errorTitle);

  // Why the last load returned false ("" after a successful load).
  const std::string& GetLoadError() const { return loadError; }

  // --- Colour profile ------------------------------------------------------------------------

  // Keeps a copy of the profile when Little CMS can open it as an RGB profile (the engine's
  // pixels are always RGB); anything else counts as no profile. Returns non-zero on success, 0 (with "Retouching error:
  // load CMS Profile.") when the check itself failed.
  int LoadICCProfile(const void* data, uint32_t length, void* unused, bool& errorFlag, std::string& errorTitle);
  // Replaces the profile copy (length 0 drops it) and marks the profile as changed. Handing
  // back the array the handler already holds changes nothing.
  void SaveICC(const void* data, uint32_t length);
  // A fresh copy of the profile for the caller: *data (if set) is released as an array made by
  // an earlier call, then replaced by a new array (null for no profile) that the caller
  // releases the same way (std::unique_ptr<uint8_t[]>). Clears the changed flag.
  void GetICC(uint8_t** data, uint32_t* length);

  // Releases the profile, the source bitmap, the output side and the image pixels.
  void ClearImageData();

  // --- Saving --------------------------------------------------------------------------------

  // Builds the output bitmap from outputPixels (RGBA float, image width × height) for the
  // format of path's file name, at the depth of the loaded file: 16 bits per channel for a
  // deeper source (PNG, TIFF), 8 otherwise (a TIFF of a source of unknown depth keeps 16).
  // With greyOutput, one grey channel. False when there are no output pixels or no memory.
  bool PrepareDataForSaving(const std::string& path, bool withAlpha);
  // Row y (0 = top) of an RGBA float result of the image's width: a pointer to the row, either
  // the source's own or `scratch` (width × 4 floats) filled with it. Called from several
  // threads at once, each with its own scratch.
  using OutputRows = std::function<const float*(int y, float* scratch)>;
  // The same bitmap from a result made row by row as the bitmap is filled, so no full-size
  // float copy of it ever exists. False when there is no memory.
  bool PrepareDataForSaving(const std::string& path, bool withAlpha, const OutputRows& rows);
  // Releases the output pixels; copies the source metadata, applies its EXIF orientation,
  // attaches the profile and chooses the save flags.
  void SaveImageICC();
  // Writes the output bitmap to path (format and flags from the two calls above) through a
  // temporary file in the same folder that is renamed over path only once it is complete.
  // On failure path is untouched and errorText says why. The output bitmap is released
  // either way: the save is over.
  bool WriteOutputFile(const std::string& path, std::string& errorText);

  // --- State (the engine reads and writes these directly) ------------------------------------

  image_template<float> image;         // RGB from loadMainImage / LoadTexture, RGBA from loadBatchImage
  FIBITMAP* sourceBitmap = nullptr;    // metadata of the loaded file (pixels dropped), or null
  std::unique_ptr<uint8_t[]> iccData;  // the profile copy, or null
  uint32_t iccLength = 0;
  bool iccChanged = false;                // set when the copy changes; cleared by GetICC / ClearImageData
  int32_t outputFormat = -1;              // FreeImage format of the output file name
  FIBITMAP* outputBitmap = nullptr;       // the bitmap prepared for saving
  std::unique_ptr<float[]> outputPixels;  // RGBA float result of the engine, released by SaveImageICC
  int32_t saveFlags = 0;                  // FreeImage save flags for outputFormat
  bool greyOutput = false;                // the output is one grey channel (the red of each pixel)
  std::string path;                       // the last file given to loadMainImage
  SourceFileInfo sourceInfo;              // format, channels and depth of the loaded file

 private:
  enum class Layout { RGB, RGBA };
  bool loadFile(const std::string& filePath, Layout layout, float targetHeight, bool& errorFlag,
                std::string& errorTitle);
  bool loadFromMemory(const uint8_t* bytes, size_t size, const std::string& nameHint, Layout layout, float targetHeight,
                      bool& errorFlag, std::string& errorTitle);
  bool fail(const std::string& why);
  void dropSourceBitmap();
  void releaseOutputBitmap();

  // The pixels of the output bitmap PrepareDataForSaving makes (the bitmap only wraps them),
  // released after it.
  std::unique_ptr<uint8_t, FreeDeleter> outputBits;

  std::string loadError;
};
