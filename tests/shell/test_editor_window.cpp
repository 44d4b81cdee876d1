// The editor in a real window (Xvfb, Mesa's software renderer), driven through ImGui's input
// between the backends' new frame and ImGui::NewFrame, checked against the engine's state and
// against the drawn pixels read back with glReadPixels.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "editor.h"
#include "file_dialog.h"
#include "glfw_window.h"
#include "notifications.h"
#include "photo_creator.h"
#include "settings.h"
#include "window_shell.h"
#include "window_suite.h"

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
  int frameLimit = 20000;  // about five minutes: sanitizer builds run the network slowly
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

bool MaskShown(const PhotoCreator& engine) {
  return !engine.busy && engine.networkResultValid && engine.runningCount == 0;
}

class EditorWindow : public WindowSuite {
 protected:
  void SetUp() override {
    engine->ClearImageData();
    engine->standalone = true;
    engine->windowResult = kWindowOpen;
    engine->screenMode = kModeSingleImage;
    ImGui::ClearAllNotifications();
  }
  // Opens the sample photo; host mode hands it over as a host would.
  void OpenSample(bool hostMode) {
    ASSERT_TRUE(engine->LoadMainTextureFromFile(SamplePhoto()));
    engine->standalone = !hostMode;
  }
};

// The start screen's button asks for the file dialog; the window's close button ends with 2.
TEST_F(EditorWindow, StartScreenAndTheCloseButton) {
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
    if (frame == 10) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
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
          source[c] +=
              engine->imageHandler.image
                  .data[(static_cast<size_t>(otherY + dy) * engine->imageHandler.image.width + otherX + dx) * 3 + c] /
              9.0f;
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

// The id of an ImageButton drawn after PushID(index) in the main window.
ImGuiID ImageButtonId(int index, void* texture) {
  ImGuiWindow* window = ImGui::FindWindowByName("##MainWindow");
  if (!window) return 0;
  const ImGuiID seed = ImHashData(&index, sizeof index, window->ID);
  return ImHashStr("#image", 0, ImHashData(&texture, sizeof texture, seed));
}

// One editor session in host mode on the sample photo: the mask appears, the wheel zooms
// around the mouse, a right-button drag erases, a portrait-scale button recomputes the mask
// with its factor, and Apply pressed during that run waits for it, then closes with 4.
TEST_F(EditorWindow, HostSessionZoomEraseRescaleAndApply) {
  setToReg(engine->settingsGroup, "scaleFactor", "400");  // a 512-pixel photo gets factors 5, 2, 1
  OpenSample(true);
  enum Phase { kWaitMask, kZoom, kErase, kFindCloseUp, kClickCloseUp, kApply, kWaitApply } phase = kWaitMask;
  int phaseStart = 0;
  ImVec2 mouse, anchor, closeUp(-1, -1);
  float scanX = 0;
  bool sawApplyWaiting = false;
  const auto next = [&](Phase p, int frame) { phase = p, phaseStart = frame; };
  Session session;
  session.input = [&](Editor& editor, int frame) {
    ImGuiIO& io = ImGui::GetIO();
    const int t = frame - phaseStart;
    io.MouseDown[0] = io.MouseDown[1] = false;
    switch (phase) {
      case kZoom:
        if (t == 0) mouse = ScreenOf(editor, 200, 260);
        io.MousePos = mouse;
        if (t == 2) anchor = SourceUnder(editor, mouse), io.MouseWheel = 20.0f;
        break;
      case kErase: {
        const ImVec2 from = ScreenOf(editor, 150, 260), to = ScreenOf(editor, 300, 260);
        const float along = std::min(t, 6) / 6.0f;
        io.MousePos = ImVec2(from.x + (to.x - from.x) * along, from.y);
        io.MouseDown[1] = t < 8;
        break;
      }
      case kFindCloseUp: {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        io.MousePos = ImVec2(scanX, viewport->WorkPos.y + viewport->WorkSize.y - 24);
        break;
      }
      case kClickCloseUp:
        io.MousePos = closeUp;
        io.MouseDown[0] = t == 1;
        break;
      case kApply: io.KeysDown[keys::kEnter] = t == 1; break;
      default: break;
    }
  };
  session.check = [&](Editor& editor, int frame) {
    const int t = frame - phaseStart;
    switch (phase) {
      case kWaitMask:
        if (MaskShown(*engine) && editor.engine.ViewTexture(false) != editor.engine.ViewTexture(true))
          next(kZoom, frame + 1);
        break;
      case kZoom:
        if (t > 3) {
          const ImVec2 under = SourceUnder(editor, mouse);
          EXPECT_NEAR(under.x, anchor.x, 1.0f) << "frame " << t;
          EXPECT_NEAR(under.y, anchor.y, 1.0f) << "frame " << t;
          if (editor.zoom == editor.zoomTarget) next(kErase, frame + 1);
        }
        break;
      case kErase:
        if (t == 10) {
          const int width = engine->imageHandler.image.width;
          for (int x = 160; x <= 290; x += 9) EXPECT_EQ(engine->userMask[260 * width + x], 0) << "x " << x;
          EXPECT_EQ(engine->userMask[(260 + 40) * width + 250], 255);
          next(kFindCloseUp, frame + 1);
          scanX = 0;
        }
        break;
      case kFindCloseUp:
        if (GImGui->HoveredId != 0 && GImGui->HoveredId == ImageButtonId(0, editor.icons.face[0])) {
          closeUp = ImGui::GetIO().MousePos;
          next(kClickCloseUp, frame + 1);
        } else if ((scanX += 6) > ImGui::GetMainViewport()->WorkSize.x) {
          ADD_FAILURE() << "no close-up button in the footer";
          engine->windowResult = kWindowClosed;
        }
        break;
      case kClickCloseUp:
        if (t == 3) {
          EXPECT_EQ(*engine->portraitChoicePtr, 1);
          EXPECT_EQ(engine->networkFactor, 5);
          EXPECT_TRUE(engine->busy) << "the mask is computed again";
          next(kApply, frame + 1);
        }
        break;
      case kApply:
        if (t >= 3 && engine->runningCount > 0) {
          EXPECT_EQ(engine->windowResult, kWindowApplyRequested);
          const ImGuiWindow* waiting = ImGui::FindWindowByName("ProgressApply");
          EXPECT_TRUE(waiting && waiting->Active) << "Processing in progress... is shown";
          sawApplyWaiting = true;
        }
        break;
      default: break;
    }
  };
  EXPECT_EQ(RunSession(*engine, session), kWindowApplied);
  EXPECT_TRUE(sawApplyWaiting) << "Apply was pressed while the network ran";
  EXPECT_TRUE(engine->networkResultValid);
  setToReg(engine->settingsGroup, "scaleFactor", "100");
}

// Cancel in the progress popup stops the run; a host-mode editor then closes with 2.
TEST_F(EditorWindow, ProgressCancelInHostMode) {
  OpenSample(true);
  ImVec2 probe(-1, -1);
  int clickedAt = -1;
  Session session;
  session.input = [&](Editor&, int frame) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = probe;
    io.MouseDown[0] = clickedAt >= 0 && frame == clickedAt + 1;
  };
  // Hovers along the middle of the progress popup, from its right end, until Cancel is hit.
  session.check = [&](Editor&, int frame) {
    if (clickedAt >= 0 || GImGui->OpenPopupStack.empty()) return;
    ImGuiWindow* popup = GImGui->OpenPopupStack.back().Window;
    if (!popup || popup->Size.x < 100) return;
    if (GImGui->HoveredId == ImHashStr(" Cancel ", 0, popup->ID)) {
      clickedAt = frame;
      return;
    }
    const float right = popup->Pos.x + popup->Size.x - 12;
    probe = ImVec2(probe.x < 0 ? right : probe.x - 5, popup->Pos.y + popup->Size.y / 2);
  };
  EXPECT_EQ(RunSession(*engine, session), kWindowClosed);
  EXPECT_GE(clickedAt, 0);
  EXPECT_FALSE(engine->networkResultValid) << "the run was stopped, not finished";
}

// Dropping what is not a photo leaves a toast and the open photo; a photo opens.
TEST_F(EditorWindow, DroppedFiles) {
  OpenSample(false);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "window-drops";
  std::filesystem::create_directories(folder / "album");
  { std::ofstream(folder / "notes.txt") << "not a photo"; }
  struct Drop {
    std::string path;
    bool opens;
  };
  const std::vector<Drop> drops = {
      {(folder / "album").string(), false}, {(folder / "notes.txt").string(), false}, {SamplePhoto(), true}};
  size_t index = 0;
  Session session;
  session.input = [&](Editor&, int frame) {
    if (frame % 10 != 5 || index >= drops.size()) return;
    ImGui::ClearAllNotifications();
    const char* path = drops[index].path.c_str();
    DropFilesOnWindow(glfwGetCurrentContext(), 1, &path);
  };
  session.check = [&](Editor& editor, int frame) {
    if (frame % 10 != 8 || index >= drops.size()) return;
    SCOPED_TRACE(drops[index].path);
    EXPECT_TRUE(editor.engine.ImageLoaded());
    EXPECT_EQ(ImGui::notifications.empty(), drops[index].opens);
    if (!drops[index].opens && !ImGui::notifications.empty()) {
      EXPECT_NE(std::string(ImGui::notifications.back().content).find(drops[index].path), std::string::npos);
    }
    if (++index == drops.size()) editor.engine.windowResult = kWindowClosed;
  };
  RunSession(*engine, session);
  EXPECT_EQ(index, drops.size());
  std::filesystem::remove_all(folder);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// With the mask shown and nothing moving, the window waits for input: over 3 s it draws a
// handful of frames at most and the whole process uses a small share of one core.
TEST_F(EditorWindow, TheIdleWindowSleeps) {
  OpenSample(false);
  std::atomic<int> frames{0};
  FrameProbe counting;
  counting.frameDone = [&](Editor&, int, double) { ++frames; };
  SetFrameProbe(counting);
  double share = -1.0;
  int idleFrames = -1;
  std::thread watcher([&] {
    using namespace std::chrono_literals;
    for (int wait = 0; wait < 3000 && !MaskShown(*engine); ++wait) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);  // the finished mask's texture and the settling frames
    const int framesBefore = frames;
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    share = (ProcessCpuSeconds() - cpuBefore) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    idleFrames = frames - framesBefore;
    engine->windowResult = kWindowClosed;
    WakeWindow();
  });
  engine->Show(false, true);
  watcher.join();
  SetFrameProbe({});
  EXPECT_TRUE(MaskShown(*engine));
  EXPECT_GE(share, 0.0);
  EXPECT_LT(share, 0.10) << "share of one core while idle";
  EXPECT_LT(idleFrames, 10) << "frames drawn in 3 s of idling";
}

// At 1:1 (keypad 1) an eraser stroke is as wide in photo pixels as the brush is on screen, the
// drawn view shows it, and Ctrl + Z takes it back.
TEST_F(EditorWindow, AStrokeAtOneToOneAndItsUndo) {
  OpenSample(false);
  enum Phase { kWaitMask, kOneToOne, kEraser, kStroke, kCheck, kUndo, kCheckUndo, kDone } phase = kWaitMask;
  int phaseStart = 0, skinX = 0, skinY = 0;
  bool checkedStroke = false, checkedUndo = false;
  const auto next = [&](Phase p, int frame) { phase = p, phaseStart = frame; };
  Session session;
  session.input = [&](Editor& editor, int frame) {
    ImGuiIO& io = ImGui::GetIO();
    const int t = frame - phaseStart;
    io.MouseDown[0] = false;
    io.KeysDown[keys::kKeypad1] = phase == kOneToOne && t == 1;
    io.KeysDown[keys::kE] = phase == kEraser && t == 1;
    io.KeysDown[keys::kZ] = phase == kUndo && t == 1;
    io.KeyCtrl = phase == kUndo && t <= 2;
    if (phase == kStroke) {
      const ImVec2 from = ScreenOf(editor, skinX - 20, skinY), to = ScreenOf(editor, skinX + 20, skinY);
      const float along = std::min(t, 6) / 6.0f;
      io.MousePos = ImVec2(from.x + (to.x - from.x) * along, from.y);
      io.MouseDown[0] = t < 8;
    }
  };
  session.check = [&](Editor& editor, int frame) {
    const int t = frame - phaseStart;
    const int width = engine->imageHandler.image.width;
    const auto mask = [&](int x, int y) { return engine->userMask[static_cast<size_t>(y) * width + x]; };
    const ImVec2 centre = ScreenOf(editor, skinX, skinY);
    switch (phase) {
      case kWaitMask:
        if (MaskShown(*engine) && engine->ViewTexture(false) != engine->ViewTexture(true)) {
          ASSERT_TRUE(FindUniformPixel(*engine, 255, skinX, skinY));
          next(kOneToOne, frame + 1);
        }
        break;
      case kOneToOne:
        if (t > 2 && editor.zoom == editor.zoomTarget) {
          EXPECT_NEAR(editor.RealMagnification(editor.zoom), 1.0f, 1e-3f);
          EXPECT_EQ(editor.ZoomLabel(), "100%");
          next(kEraser, frame + 1);
        }
        break;
      case kEraser:
        if (t == 3) {
          EXPECT_EQ(engine->currentTool, 2);
          next(kStroke, frame + 1);
        }
        break;
      case kStroke:
        if (t == 12) next(kCheck, frame + 1);
        break;
      case kCheck:
        if (t == 2) {
          // Radius 10 points at 1:1 is 10 photo pixels: fully erased within 5, untouched beyond 10.
          EXPECT_EQ(engine->brushSize, editor.brushRadius);
          EXPECT_EQ(mask(skinX, skinY), 0);
          EXPECT_EQ(mask(skinX, skinY + 4), 0);
          EXPECT_EQ(mask(skinX, skinY + 11), 255);
          const Rgb drawn = ReadPixel(centre.x, centre.y);
          EXPECT_GT(drawn.r - drawn.g, 60) << "the erased skin is drawn red";
          checkedStroke = true;
          next(kUndo, frame + 1);
        }
        break;
      case kUndo:
        if (t == 4) next(kCheckUndo, frame + 1);
        break;
      case kCheckUndo:
        if (t == 2) {
          EXPECT_EQ(mask(skinX, skinY), 255);
          const Rgb drawn = ReadPixel(centre.x, centre.y);
          EXPECT_NEAR(drawn.r, drawn.g, 12) << "skin is drawn grey again";
          checkedUndo = true;
          next(kDone, frame + 1);
          engine->windowResult = kWindowClosed;
        }
        break;
      default: break;
    }
  };
  RunSession(*engine, session);
  EXPECT_TRUE(checkedStroke && checkedUndo);
}

}  // namespace
