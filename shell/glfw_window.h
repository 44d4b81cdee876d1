// The window shell: a GLFW window with OpenGL 3.3 and Dear ImGui's GLFW and OpenGL3 backends.
// It opens the editor window for one engine, runs its frames until the engine's window result
// code says the window must close, carries input, dropped files, the GPU menu and cursors to
// the editor, and turns RGBA float pixels into GPU textures.
#pragma once

#include <functional>

class Editor;
struct GLFWwindow;

// Opens the editor window for *engine (a PhotoEngine**) and returns when it has closed; the
// outcome is in the engine's window result code. Without a display it logs why and returns
// with the code untouched. The modal flag is accepted for the callers' sake: the window always
// blocks the calling thread.
void StartMetalWindow(void** engine, bool modal);

// 0 hide, 1 show, 2 arrow, 3 open hand, 4 closed hand, 5 brush circle, 6 eraser circle (size:
// brush diameter on screen in points). Nothing while the mouse is outside the window.
void SetCursorMac(int kind, float size);

// Makes a texture of width × height RGBA floats (clamped to 0..1, truncated to bytes) and stores
// its handle in *slot. Any thread; the upload happens on the window thread before drawing.
void Metal_CreateTextureFromBytes(void* device, void** slot, void* rgba, int width, int height);
// Frees a texture made above; a handle that is not live is ignored. Any thread.
void Metal_ReleaseTexture(void* texture);

// Installs the shell's functions in the engine (window runner, textures, cursors).
void InstallWindowShell();

// For tests and figures: called on the window thread in every frame. beforeGuiFrame runs after
// the backends' new frame and before ImGui::NewFrame (the place to feed ImGui's input),
// afterRender after the frame is drawn and before it is shown (the place for glReadPixels).
// frameDone gets the seconds the frame took from polling the events to presenting it.
struct FrameProbe {
  std::function<void(Editor& editor, GLFWwindow* window, int frame)> beforeGuiFrame;
  std::function<void(Editor& editor, int frame)> afterRender;
  std::function<void(Editor& editor, int frame, double seconds)> frameDone;
};
void SetFrameProbe(FrameProbe probe);

// Files dropped on the window, handled as a drop from the desktop would be (tests).
void DropFilesOnWindow(GLFWwindow* window, int count, const char** paths);
