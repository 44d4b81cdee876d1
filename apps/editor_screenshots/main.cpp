// editor_screenshots DIR: pictures of the editor on the sample photo for the documentation
// (start screen, progress popup, mask overlay, painting), taken from the window's own frames.
// Run it inside an X server (make screenshots starts a virtual one).
#include <GL/gl.h>
#include <imgui.h>
#include <lodepng.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "editor.h"
#include "glfw_window.h"
#include "photo_creator.h"
#include "resources.h"

namespace {

// Output folder from the first argument; every saved PNG name is appended to it.
std::string folder;
std::string samplePhoto;

// The frame just drawn, as a PNG file.
bool SaveFrame(const std::string& name) {
  // The viewport gives the size of the frame just drawn.
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  const int width = viewport[2], height = viewport[3];
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4), flipped(pixels.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  const size_t row = static_cast<size_t>(width) * 4;
  // glReadPixels returns the bottom row first, so row y of the file is row height − 1 − y of the
  // read.
  for (int y = 0; y < height; ++y) std::copy_n(&pixels[(height - 1 - y) * row], row, &flipped[y * row]);
  // Every fourth byte is alpha; setting it to 255 makes the PNG opaque whatever the framebuffer
  // held.
  for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  const std::string path = folder + "/" + name;
  const unsigned error = lodepng::encode(path, flipped, width, height);
  std::printf("%s %s\n", error ? "failed:" : "wrote", path.c_str());
  return error == 0;
}

bool MaskShown(const PhotoEngine& engine) {
  // The mask counts as shown once the engine is idle, its network result is valid and nothing is
  // running.
  return !engine.busy && engine.networkResultValid && engine.runningCount == 0;
}

// Runs one editor session; `input` and `check` as in the frame probe.
void Session(PhotoCreator& engine, std::function<void(Editor&, int)> input, std::function<bool(Editor&, int)> check) {
  FrameProbe probe;
  // The input hook runs before each GUI frame; past frame 3000 the window is closed, so a check
  // that never succeeds still ends the session.
  probe.beforeGuiFrame = [&](Editor& editor, GLFWwindow*, int frame) {
    if (input) input(editor, frame);
    if (frame > 3000) engine.windowResult = kWindowClosed;
  };
  probe.afterRender = [&](Editor& editor, int frame) {
    if (check(editor, frame)) engine.windowResult = kWindowClosed;
  };
  SetFrameProbe(probe);
  // The previous session left windowResult closed, so it must be reset before Show.
  engine.windowResult = kWindowOpen;
  engine.Show(false, true);
  // Clearing the probe drops the hooks, whose lambdas capture this call's locals by reference.
  SetFrameProbe({});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: editor_screenshots OUTPUT_FOLDER SAMPLE_PHOTO\n");
    return 2;
  }
  folder = argv[1];
  samplePhoto = argv[2];
  InstallWindowShell();
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  if (!engine.LoadModelSystem(OpenCL) || !engine.LoadModel(OpenCL, false)) {
    std::fprintf(stderr, "the networks could not be loaded:\n%s\n", engine.errorText.c_str());
    return 1;
  }

  // The check is true only if the save succeeds; otherwise the session runs to the frame 3000 cap.
  Session(engine, {}, [](Editor&, int frame) { return frame == 20 && SaveFrame("editor-start.png"); });

  if (!engine.LoadMainTextureFromFile(samplePhoto)) return 1;
  Session(engine, {}, [&](Editor&, int frame) {
    // The progress popup is captured only if work is still running at frame 25.
    if (frame == 25 && engine.busy) SaveFrame("editor-progress.png");
    return frame > 25 && MaskShown(engine);
  });

  // The mask overlay; then a right-button stroke across the collar, zoomed in.
  int shownAt = -1;
  Session(
      engine,
      [&](Editor& editor, int frame) {
        ImGuiIO& io = ImGui::GetIO();
        // Input starts 10 frames after the mask appeared, leaving frame shownAt + 5 for the plain
        // overlay shot.
        if (shownAt < 0 || frame < shownAt + 10) return;
        const int t = frame - shownAt - 10;
        // scale maps photo coordinates to screen coordinates, with zoom entering squared.
        const float scale = engine.previewScale * editor.fitScale * editor.zoom * editor.zoom;
        const auto screen = [&](float x, float y) {
          return ImVec2(editor.imageOrigin.x + x * scale - editor.scroll.x,
                        editor.imageOrigin.y + y * scale - editor.scroll.y);
        };
        // For the first 60 frames the cursor rests on (256, 150), and the wheel zooms in on the
        // second.
        if (t < 60) {
          io.MousePos = screen(256, 150);
          if (t == 1) io.MouseWheel = 8.0f;
          return;
        }
        // along ramps from 0 to 1 over frames 60…90, e.g. t = 75 gives x = 255; the right button
        // is released at t = 95.
        const float along = std::min(t - 60, 30) / 30.0f;
        io.MousePos = screen(205 + 100 * along, 128);
        io.MouseDown[1] = t < 95;
      },
      [&](Editor& editor, int frame) {
        // Shown means the view texture with the overlay differs from the one without it.
        if (shownAt < 0 && MaskShown(engine) && editor.engine.ViewTexture(false) != editor.engine.ViewTexture(true)) {
          shownAt = frame;
          return false;
        }
        if (shownAt >= 0 && frame == shownAt + 5) SaveFrame("editor-mask.png");
        // The painting shot at shownAt + 115 comes 20 frames after the stroke ends.
        return shownAt >= 0 && frame == shownAt + 115 && SaveFrame("editor-painting.png");
      });
  return 0;
}
