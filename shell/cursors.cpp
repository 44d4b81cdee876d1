// Cursors of the editor window: the hand cursors from the shipped pictures and the brush and
// eraser circles drawn at the brush size.
#include "cursors.h"
#include "diagnostics.h"

#include <GLFW/glfw3.h>
#include <lodepng.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "glfw_window.h"
#include "resources.h"

namespace {

// The hand pictures are drawn for high-density screens; cursors use a quarter of their side.
constexpr unsigned kHandReduction = 4;

struct Cursors {
  GLFWwindow* window = nullptr;
  GLFWcursor* handOpen = nullptr;
  GLFWcursor* handClosed = nullptr;
  GLFWcursor* circle = nullptr;
  int circleKind = 0;
  int circleSide = 0;
} cursors;

GLFWcursor* handCursor(const char* name) {
  const std::vector<unsigned char> file = loadResource(name, "png");
  std::vector<unsigned char> rgba;
  unsigned width = 0, height = 0;
  if (file.empty() || lodepng::decode(rgba, width, height, file, LCT_RGBA, 8) != 0 || width < kHandReduction) {
    logDiagnostic(std::string(name) + " nil");
    return nullptr;
  }
  const unsigned side = width / kHandReduction, rows = height / kHandReduction;
  std::vector<unsigned char> small(static_cast<size_t>(side) * rows * 4);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < side; ++x)
      for (unsigned c = 0; c < 4; ++c) {
        unsigned sum = 0;
        for (unsigned dy = 0; dy < kHandReduction; ++dy)
          for (unsigned dx = 0; dx < kHandReduction; ++dx)
            sum += rgba[((y * kHandReduction + dy) * width + x * kHandReduction + dx) * 4 + c];
        small[(y * side + x) * 4 + c] = static_cast<unsigned char>(sum / (kHandReduction * kHandReduction));
      }
  GLFWimage image{static_cast<int>(side), static_cast<int>(rows), small.data()};
  return glfwCreateCursor(&image, static_cast<int>(side / 2), static_cast<int>(rows / 2));
}

// A white ring of diameter d = 0.9 × size on a square of side d + 5, with a dark halo so it
// shows on light photos; the hot spot is the ring's centre.
GLFWcursor* circleCursor(float size) {
  const float d = std::max(size * 0.9f, 2.0f);
  const int side = static_cast<int>(d) + 5;
  const float cx = 1 + d / 2, cy = 4 + d / 2, radius = d / 2;
  std::vector<unsigned char> rgba(static_cast<size_t>(side) * side * 4, 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const float distance = std::hypot(x + 0.5f - cx, y + 0.5f - cy) - radius;
      unsigned char* pixel = &rgba[(static_cast<size_t>(y) * side + x) * 4];
      if (std::fabs(distance) <= 0.75f) {
        pixel[0] = pixel[1] = pixel[2] = 255, pixel[3] = 255;
      } else if (std::fabs(distance) <= 1.75f) {
        pixel[3] = 110;
      }
    }
  GLFWimage image{side, side, rgba.data()};
  return glfwCreateCursor(&image, static_cast<int>(cx), static_cast<int>(cy));
}

}  // namespace

namespace shell_cursors {

void Open(GLFWwindow* window) {
  cursors = {};
  cursors.window = window;
  cursors.handOpen = handCursor("HandOpen144");
  cursors.handClosed = handCursor("HandClosed144");
}

void Close() {
  for (GLFWcursor* cursor : {cursors.handOpen, cursors.handClosed, cursors.circle})
    if (cursor) glfwDestroyCursor(cursor);
  cursors = {};
}

}  // namespace shell_cursors

void SetCursorMac(int kind, float size) {
  GLFWwindow* window = cursors.window;
  if (!window || !glfwGetWindowAttrib(window, GLFW_HOVERED)) return;
  switch (kind) {
    case 0: glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN); return;
    case 1: glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL); return;
    case 2: glfwSetCursor(window, nullptr); return;
    case 3: glfwSetCursor(window, cursors.handOpen); return;
    case 4: glfwSetCursor(window, cursors.handClosed); return;
    case 5:
    case 6: {
      // Rebuilt when the size on screen changes, not every frame.
      const int side = static_cast<int>(std::max(size * 0.9f, 2.0f)) + 5;
      if (!cursors.circle || cursors.circleKind != kind || cursors.circleSide != side) {
        GLFWcursor* made = circleCursor(size);
        if (!made) {
          logDiagnostic(kind == 5 ? "image3 nil" : "image4 nil");
          return;
        }
        glfwSetCursor(window, made);
        if (cursors.circle) glfwDestroyCursor(cursors.circle);
        cursors.circle = made;
        cursors.circleKind = kind;
        cursors.circleSide = side;
      }
      glfwSetCursor(window, cursors.circle);
      return;
    }
    default: return;
  }
}
