// Textures: a handle is a GlTexture record. Worker threads make textures while the window
// thread draws, so records are created and released under one lock, and only the window
// thread (which owns the GL context) uploads pixels and deletes GL names.
#include "textures.h"

#include <GL/gl.h>
#include <imgui.h>
#include <lcms2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "glfw_window.h"
#include "window_shell.h"

namespace {

struct GlTexture {
  GLuint name = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // waiting for upload
};

std::mutex textureLock;
std::unordered_set<GlTexture*> live;
std::vector<GlTexture*> released;  // freed at the start of the next frame

// Converts the photo's colours to sRGB for display; one transform per profile, kept until
// another profile arrives.
struct DisplayTransform {
  std::string profile;
  cmsHTRANSFORM transform = nullptr;
};
std::mutex transformLock;
DisplayTransform display;

uint8_t toByte(float v) {
  const float clamped = std::min(v, 1.0f) * 255.0f;
  return clamped > 0.0f ? static_cast<uint8_t>(clamped) : 0;
}

GlTexture* newTexture(const float* rgba, int width, int height) {
  auto texture = std::make_unique<GlTexture>();
  texture->width = width;
  texture->height = height;
  const size_t count = static_cast<size_t>(width) * height * 4;
  texture->pixels.resize(count);
  for (size_t i = 0; i < count; ++i) texture->pixels[i] = toByte(rgba[i]);
  return texture.release();
}

void convertToSrgb(std::vector<uint8_t>& pixels, const uint8_t* icc, uint32_t iccLength) {
  std::lock_guard<std::mutex> lock(transformLock);
  const std::string profile(reinterpret_cast<const char*>(icc), iccLength);
  if (profile != display.profile || !display.transform) {
    if (display.transform) cmsDeleteTransform(display.transform);
    display.transform = nullptr;
    display.profile = profile;
    cmsHPROFILE source = cmsOpenProfileFromMem(icc, iccLength);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (source && srgb)
      display.transform =
          cmsCreateTransform(source, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
    if (source) cmsCloseProfile(source);
    if (srgb) cmsCloseProfile(srgb);
  }
  // A profile lcms cannot use shows the pixels as they are.
  if (display.transform)
    cmsDoTransform(display.transform, pixels.data(), pixels.data(), static_cast<cmsUInt32Number>(pixels.size() / 4));
}

void store(void** slot, GlTexture* texture) {
  std::lock_guard<std::mutex> lock(textureLock);
  live.insert(texture);
  *slot = texture;
}

}  // namespace

void Metal_CreateTextureFromBytes(void*, void** slot, void* rgba, int width, int height) {
  if (!slot || !rgba || width <= 0 || height <= 0) return;
  store(slot, newTexture(static_cast<const float*>(rgba), width, height));
  WakeWindow();  // the upload happens in the window's next frame
}

void Metal_ReleaseTexture(void* handle) {
  std::lock_guard<std::mutex> lock(textureLock);
  auto* texture = static_cast<GlTexture*>(handle);
  if (live.erase(texture) == 0) return;
  released.push_back(texture);
}

namespace shell_textures {

void CreateImageTexture(void*, void** slot, void* rgba, int width, int height, const uint8_t* icc, uint32_t iccLength) {
  if (!slot || !rgba || width <= 0 || height <= 0) return;
  GlTexture* texture = newTexture(static_cast<const float*>(rgba), width, height);
  if (icc && iccLength > 0) convertToSrgb(texture->pixels, icc, iccLength);
  store(slot, texture);
  WakeWindow();
}

void Upload() {
  std::lock_guard<std::mutex> lock(textureLock);
  for (GlTexture* texture : live) {
    if (texture->pixels.empty()) continue;
    if (texture->name == 0) glGenTextures(1, &texture->name);
    glBindTexture(GL_TEXTURE_2D, texture->name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texture->width, texture->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 texture->pixels.data());
    std::vector<uint8_t>().swap(texture->pixels);
  }
}

void FreeReleased() {
  std::vector<GlTexture*> doomed;
  {
    std::lock_guard<std::mutex> lock(textureLock);
    doomed.swap(released);
  }
  for (GlTexture* texture : doomed) {
    if (texture->name) glDeleteTextures(1, &texture->name);
    delete texture;
  }
}

void Translate(ImDrawData* drawData) {
  std::lock_guard<std::mutex> lock(textureLock);
  for (int list = 0; list < drawData->CmdListsCount; ++list) {
    for (ImDrawCmd& command : drawData->CmdLists[list]->CmdBuffer) {
      auto* texture = static_cast<GlTexture*>(command.TextureId);
      // Released during this frame: still drawn once, freed at the next frame's start.
      const bool known = live.count(texture) || std::find(released.begin(), released.end(), texture) != released.end();
      if (known) command.TextureId = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture->name));
    }
  }
}

void FreeAll() {
  FreeReleased();
  std::lock_guard<std::mutex> lock(textureLock);
  for (GlTexture* texture : live) {
    if (texture->name) glDeleteTextures(1, &texture->name);
    delete texture;
  }
  live.clear();
}

}  // namespace shell_textures
