// GPU textures of the shell: the live list, uploads on the window thread, and the draw-list
// translation from texture handles to GL texture names.
#pragma once

#include <cstdint>

struct ImDrawData;

namespace shell_textures {
// Window thread, start of a frame and before drawing: uploads new textures and frees the ones
// released before this frame.
void Upload();
void FreeReleased();
// Replaces every handle in the draw data by its GL texture name.
void Translate(ImDrawData* drawData);
// The window closes with its GL context: every texture goes.
void FreeAll();
// Photo pixels: the colours are converted from the ICC profile to sRGB.
void CreateImageTexture(void* device, void** slot, void* rgba, int width, int height, const uint8_t* icc,
                        uint32_t iccLength);
}  // namespace shell_textures
