// The editor in a real window (Xvfb, Mesa's software renderer), driven through ImGui's input
// between the backends' new frame and ImGui::NewFrame, checked against the engine's state and
// against the drawn pixels read back with glReadPixels.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "editor.h"
#include "metal_window.h"
#include "notifications.h"
#include "photo_creator.h"

namespace {

std::string SamplePhoto() { return std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png"; }

struct Rgb {
  int r, g, b;
};

// A pixel of the drawn frame, (x, y) from the window's top left.
Rgb ReadPixel(float x, float y) {
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  unsigned char rgb[3] = {};
  glReadPixels(static_cast<int>(x), viewport[3] - 1 - static_cast<int>(y), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  return {rgb[0], rgb[1], rgb[2]};
}

// Where the centre of source pixel (x, y) is drawn.
ImVec2 ScreenOf(const Editor& editor, int x, int y) {
  const float scale = editor.engine.previewScale * editor.fitScale * editor.zoom * editor.zoom;
  return ImVec2(editor.imageOrigin.x + (x + 0.5f) * scale - editor.scroll.x,
                editor.imageOrigin.y + (y + 0.5f) * scale - editor.scroll.y);
}

// The source pixel under a screen point.
ImVec2 SourceUnder(const Editor& editor, ImVec2 point) {
  const float scale = editor.engine.previewScale * editor.fitScale * editor.zoom * editor.zoom;
  return ImVec2((point.x - editor.imageOrigin.x + editor.scroll.x) / scale,
                (point.y - editor.imageOrigin.y + editor.scroll.y) / scale);
}

// A source pixel whose 9 × 9 neighbourhood has the skin-mask value `wanted`, and whose green is
// bright enough for the overlay's red to show.
bool FindUniformPixel(const PhotoCreator& engine, uint8_t wanted, int& foundX, int& foundY) {
  const int width = engine.imageHandler.image.width, height = engine.imageHandler.image.height;
  for (int y = 8; y < height - 8; y += 5)
    for (int x = 8; x < width - 8; x += 5) {
      if (engine.imageHandler.image.data[(static_cast<size_t>(y) * width + x) * 3 + 1] < 0.35f) continue;
      bool uniform = true;
      for (int dy = -4; dy <= 4 && uniform; ++dy)
        for (int dx = -4; dx <= 4 && uniform; ++dx)
          uniform = engine.skinMask[static_cast<size_t>(y + dy) * width + x + dx] == wanted;
      if (uniform) {
        foundX = x, foundY = y;
        return true;
      }
    }
  return false;
}

// One editor session: `input` runs before every GUI frame, `check` after it is drawn. The
// session ends when the editor closes, or fails after `frameLimit` frames.
struct Session {
  std::function<void(Editor&, int frame)> input;
  std::function<void(Editor&, int frame)> check;
  int frameLimit = 1500;
};

int RunSession(PhotoCreator& engine, const Session& session) {
  FrameProbe probe;
  probe.beforeGuiFrame = [&](Editor& editor, GLFWwindow*, int frame) {
    if (frame >= session.frameLimit) {
      ADD_FAILURE() << "the session did not end within " << session.frameLimit << " frames";
      engine.windowResult = kWindowClosed;
    }
    if (session.input) session.input(editor, frame);
  };
  probe.afterRender = [&](Editor& editor, int frame) {
    if (session.check) session.check(editor, frame);
  };
  SetFrameProbe(probe);
  const int code = engine.Show(false, true);
  SetFrameProbe({});
  return code;
}

bool MaskShown(const PhotoCreator& engine) { return !engine.busy && engine.networkResultValid && engine.runningCount == 0; }

class EditorWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallWindowShell();
    engine = new PhotoCreator(true);
    engine->InitAILayers(OpenCL);
    ASSERT_TRUE(engine->LoadModelSystem(OpenCL) && engine->LoadModel(OpenCL, false)) << engine->errorText;
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    engine->ClearImageData();
    engine->standalone = true;
    engine->windowResult = kWindowOpen;
    engine->screenMode = 0;
    ImGui::ClearAllNotifications();
  }
  // Opens the sample photo; host mode hands it over as a host would.
  void OpenSample(bool hostMode) {
    ASSERT_TRUE(engine->LoadMainTextureFromFile(SamplePhoto()));
    engine->standalone = !hostMode;
  }

  static PhotoCreator* engine;
};
PhotoCreator* EditorWindow::engine = nullptr;

TEST_F(EditorWindow, StartScreenSelectImageAsksForTheFileDialog) {
  bool asked = false;
  Session session;
  session.input = [&](Editor&, int frame) {
    if (frame < 2) return;  // the font exists from the first frame on
    ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 work = ImGui::GetMainViewport()->WorkPos, size = ImGui::GetMainViewport()->WorkSize;
    const float x = (size.x - ImGui::CalcTextSize("  About  ").x - style.ItemSpacing.x) / 2;
    io.MousePos = ImVec2(work.x + x + 20, work.y + size.y / 2 + 10);
    io.MouseDown[0] = frame == 5;
  };
  session.check = [&](Editor& editor, int frame) {
    EXPECT_FALSE(editor.engine.ImageLoaded());
    if (editor.deferredAction == kAddImagesAction) asked = true;
    if (frame == 10) editor.engine.windowResult = kWindowClosed;
  };
  EXPECT_EQ(RunSession(*engine, session), kWindowClosed);
  EXPECT_TRUE(asked);
}

// The mask overlay shows skin in grey and the rest in red; holding Space shows the photo.
TEST_F(EditorWindow, MaskOverlayAndHoldingSpaceShowsTheOriginal) {
  OpenSample(false);
  int skinX = 0, skinY = 0, otherX = 0, otherY = 0;
  int shownAt = -1;
  bool checkedOverlay = false, checkedOriginal = false, checkedBack = false;
  Session session;
  session.input = [&](Editor&, int frame) {
    ImGui::GetIO().KeysDown[keys::kSpace] = shownAt >= 0 && frame >= shownAt + 5 && frame < shownAt + 10;
  };
  session.check = [&](Editor& editor, int frame) {
    if (shownAt < 0) {
      if (!MaskShown(*engine)) return;
      shownAt = frame;
      ASSERT_TRUE(FindUniformPixel(*engine, 255, skinX, skinY));
      ASSERT_TRUE(FindUniformPixel(*engine, 0, otherX, otherY));
      return;
    }
    const ImVec2 skin = ScreenOf(editor, skinX, skinY), other = ScreenOf(editor, otherX, otherY);
    const Rgb skinColour = ReadPixel(skin.x, skin.y), otherColour = ReadPixel(other.x, other.y);
    // The texture is drawn filtered: compare with the photo's 3 × 3 average.
    float source[3] = {0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        for (int c = 0; c < 3; ++c)
          source[c] += engine->imageHandler.image.data[(static_cast<size_t>(otherY + dy) * engine->imageHandler.image.width +
                                                        otherX + dx) * 3 + c] / 9.0f;
    if (frame == shownAt + 3 || frame == shownAt + 13) {
      EXPECT_NEAR(skinColour.r, skinColour.g, 12) << "skin is shown in grey";
      EXPECT_GT(otherColour.r - otherColour.g, 60) << "what is not skin is shown in red";
      (frame == shownAt + 3 ? checkedOverlay : checkedBack) = true;
    }
    if (frame == shownAt + 8) {
      EXPECT_TRUE(editor.originalView);
      // The photo's own colours (its profile converted to the display's sRGB), not the red.
      EXPECT_NEAR(otherColour.r - otherColour.g, (source[0] - source[1]) * 255, 12);
      EXPECT_NEAR(otherColour.g - otherColour.b, (source[1] - source[2]) * 255, 12);
      EXPECT_GT(otherColour.g, source[1] * 255 * 0.6f);
      checkedOriginal = true;
    }
    if (frame == shownAt + 14) editor.engine.windowResult = kWindowClosed;
  };
  RunSession(*engine, session);
  EXPECT_TRUE(checkedOverlay && checkedOriginal && checkedBack);
}

}  // namespace
