// Helpers shared by the engine tests: a temporary folder, float images, and reading a saved
// file back with FreeImage.
#pragma once

#include <FreeImage.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace engine_test {

// A fresh folder under TMPDIR, removed at the end of the test.
struct TempDir {
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/engine-XXXXXX";
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// width × height × 3 floats plus the 3 spare floats the engine expects, allocated with new[]
// (LoadTexture takes ownership). Seeded colours around skin tones.
inline float* newSkinToneImage(int width, int height, unsigned seed = 1) {
  const size_t count = static_cast<size_t>(width) * height * 3 + 3;
  float* rgb = new float[count];
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  const float base[3] = {0.75f, 0.55f, 0.45f};
  for (size_t i = 0; i + 3 < count; ++i) rgb[i] = base[i % 3] + noise(random);
  rgb[count - 3] = rgb[count - 2] = rgb[count - 1] = 0.0f;
  return rgb;
}

inline float* newConstantImage(int width, int height, float r, float g, float b) {
  const size_t pixels = static_cast<size_t>(width) * height;
  float* rgb = new float[pixels * 3 + 3]();
  for (size_t p = 0; p < pixels; ++p) rgb[p * 3] = r, rgb[p * 3 + 1] = g, rgb[p * 3 + 2] = b;
  return rgb;
}

// An 8-bit RGB PNG of seeded skin-tone noise, written with FreeImage.
inline void writeSkinTonePng(const std::string& path, int width, int height) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-60, 60);
  for (int y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, y);
    for (int x = 0; x < width; ++x) {
      line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(190 + noise(random) / 2);
      line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(140 + noise(random) / 2);
      line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(110 + noise(random) / 2);
    }
  }
  FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0);
  FreeImage_Unload(bitmap);
}

// Alpha bytes of a saved 32-bit PNG, row 0 at the top; empty when it is not one.
inline std::vector<unsigned char> readPngAlpha(const std::string& path, int& width, int& height) {
  std::vector<unsigned char> alpha;
  FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, path.c_str(), 0);
  if (!bitmap) return alpha;
  width = static_cast<int>(FreeImage_GetWidth(bitmap));
  height = static_cast<int>(FreeImage_GetHeight(bitmap));
  if (FreeImage_GetBPP(bitmap) == 32) {
    for (int y = 0; y < height; ++y) {
      const BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
      for (int x = 0; x < width; ++x) alpha.push_back(line[x * 4 + FI_RGBA_ALPHA]);
    }
  }
  FreeImage_Unload(bitmap);
  return alpha;
}

}  // namespace engine_test
