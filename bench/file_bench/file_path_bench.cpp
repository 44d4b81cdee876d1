// Where the time of the file path goes for a 6000 × 4000 photo: reading and decoding the
// file, the conversion to float pixels, building the output bitmap from the engine's RGBA
// floats, metadata and profile, and encoding + writing, for 8- and 16-bit outputs and for
// PNG at several compression levels (size beside time), ours on every core beside FreeImage's
// own encoder on one.
#include <FreeImage.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageHandler.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kWidth = 6000, kHeight = 4000;

// The sample photo enlarged to 24 MP (bicubic), so encoders see photographic content.
bool writeInput(const std::string& path, FREE_IMAGE_TYPE type, FREE_IMAGE_FORMAT format, int flags) {
  FIBITMAP* sample = FreeImage_Load(FIF_PNG, LM_SAMPLE);
  if (!sample) return false;
  FIBITMAP* rgb = FreeImage_ConvertTo24Bits(sample);
  FIBITMAP* big = FreeImage_Rescale(rgb, kWidth, kHeight, FILTER_BICUBIC);
  FIBITMAP* typed = type == FIT_RGB16 ? FreeImage_ConvertToType(big, FIT_RGB16) : big;
  const bool saved = typed && FreeImage_Save(format, typed, path.c_str(), flags);
  if (typed != big) FreeImage_Unload(typed);
  FreeImage_Unload(big);
  FreeImage_Unload(rgb);
  FreeImage_Unload(sample);
  return saved;
}

void measureInput(const std::string& name, const std::string& path, FREE_IMAGE_FORMAT format,
                  const std::filesystem::path& folder) {
  auto start = Clock::now();
  FIBITMAP* decoded = FreeImage_Load(format, path.c_str(), format == FIF_JPEG ? JPEG_ACCURATE : 0);
  const double decode = secondsSince(start);
  FreeImage_Unload(decoded);

  ImageHandler handler;
  bool errorFlag = false;
  std::string errorTitle;
  start = Clock::now();
  if (!handler.loadMainImage(path, nullptr, errorFlag, errorTitle)) {
    std::printf("%-10s load failed: %s\n", name.c_str(), handler.GetLoadError().c_str());
    return;
  }
  const double load = secondsSince(start);
  std::printf("%-10s decode %6.2f s, load as floats %6.2f s (conversion, profile, metadata %.2f s)\n", name.c_str(),
              decode, load, load - decode);

  // The engine hands over RGBA floats: the photo with a mask in alpha.
  const size_t pixels = size_t(kWidth) * kHeight;
  struct Output {
    const char* label;
    const char* file;
    int pngLevel;                   // -1: the product's flags
    bool wholeByFreeImage = false;  // FreeImage encodes the whole file (one core) instead of ours
  };
  const Output outputs[] = {{"png (ours)", "out.png", -1},
                            {"png level 1, FreeImage alone", "outfi.png", 1, true},
                            {"png level 3", "out3.png", 3},
                            {"png zlib 6", "out6.png", 6},
                            {"png zlib 6, FreeImage alone", "outfi6.png", 6, true},
                            {"tiff lzw", "out.tif", -1}};
  for (const Output& output : outputs) {
    handler.outputPixels = std::make_unique<float[]>(pixels * 4);
    for (size_t p = 0; p < pixels; ++p) {
      for (int c = 0; c < 3; ++c) handler.outputPixels[p * 4 + c] = handler.image.data[p * 3 + c];
      handler.outputPixels[p * 4 + 3] = handler.image.data[p * 3 + 1];
    }
    const std::string target = (folder / output.file).string();
    start = Clock::now();
    handler.PrepareDataForSaving(target, true);
    const double prepare = secondsSince(start);
    start = Clock::now();
    handler.SaveImageICC();
    if (output.pngLevel > 0) handler.saveFlags = output.pngLevel;
    const double metadata = secondsSince(start);
    std::string error;
    start = Clock::now();
    const bool written = output.wholeByFreeImage
                             ? FreeImage_Save(FIF_PNG, handler.outputBitmap, target.c_str(), handler.saveFlags)
                             : handler.WriteOutputFile(target, error);
    const double encode = secondsSince(start);
    if (output.wholeByFreeImage) {
      FreeImage_Unload(handler.outputBitmap);
      handler.outputBitmap = nullptr;
    }
    if (!written) {
      std::printf("  %-29s failed: %s\n", output.label, error.c_str());
      continue;
    }
    std::printf("  %-29s bitmap %5.2f s  metadata+profile %5.3f s  encode+write %6.2f s  %7.1f MB\n", output.label,
                prepare, metadata, encode, double(std::filesystem::file_size(target)) / 1e6);
  }
}

}  // namespace

int main() {
  FreeImage_Initialise();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "lm_file_path_bench";
  std::filesystem::create_directories(folder);
  const std::string png8 = (folder / "in8.png").string(), png16 = (folder / "in16.png").string(),
                    jpeg = (folder / "in.jpg").string();
  if (!writeInput(png8, FIT_BITMAP, FIF_PNG, PNG_Z_BEST_SPEED) ||
      !writeInput(png16, FIT_RGB16, FIF_PNG, PNG_Z_BEST_SPEED) ||
      !writeInput(jpeg, FIT_BITMAP, FIF_JPEG, JPEG_QUALITYSUPERB)) {
    std::fprintf(stderr, "file_path_bench: cannot write the inputs in %s\n", folder.c_str());
    return 1;
  }
  std::printf("%d x %d photo; outputs RGBA (8-bit PNG from 8-bit sources, 16-bit from 16-bit, TIFF 16-bit)\n", kWidth,
              kHeight);
  measureInput("jpeg", jpeg, FIF_JPEG, folder);
  measureInput("png 8", png8, FIF_PNG, folder);
  measureInput("png 16", png16, FIF_PNG, folder);
  std::filesystem::remove_all(folder);
  FreeImage_DeInitialise();
  return 0;
}
