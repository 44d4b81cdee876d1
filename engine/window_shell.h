// What the engine and the editor screens ask of the window shell. The shell installs these
// functions when it is linked in (InstallWindowShell); with nothing installed every call does
// nothing, so engines and screens also run without a window (command line, tests).
//
// Texture handles are opaque pointers to 8-bit RGBA GPU textures, used unchanged as the GUI's
// texture identifiers. Any thread may make or release a texture; the shell uploads and frees
// them on the window thread.
#pragma once

#include <cstdint>

class PhotoEngine;

struct WindowShell {
  // StartMetalWindow: runs the editor window for the engine until it closes.
  bool (*runWindow)(PhotoEngine& engine, bool modal) = nullptr;
  // Metal_CreateTextureFromBytes: width × height RGBA floats into a new texture stored in *slot.
  void (*createTexture)(void* device, void** slot, void* rgba, int width, int height) = nullptr;
  // The same for photo pixels, whose colours are converted from the ICC profile (empty: sRGB)
  // to the display's sRGB first.
  void (*createImageTexture)(void* device, void** slot, void* rgba, int width, int height, const uint8_t* icc,
                             uint32_t iccLength) = nullptr;
  // Metal_ReleaseTexture: frees a texture; unknown handles are ignored.
  void (*releaseTexture)(void* texture) = nullptr;
  // SetCursorMac: 0 hide, 1 show, 2 arrow, 3 open hand, 4 closed hand, 5 brush, 6 eraser
  // (size: the brush diameter on screen in points, kinds 5 and 6).
  void (*setCursor)(int kind, float size) = nullptr;
  // Wakes the window from its wait for input (any thread): the window sleeps while nothing
  // moves and draws again when the engine has something new to show.
  void (*wake)() = nullptr;
};

void SetWindowShell(const WindowShell& shell);
const WindowShell& windowShell();

// Progress, a finished run, a new toast: the open window draws it.
inline void WakeWindow() {
  if (windowShell().wake) windowShell().wake();
}
