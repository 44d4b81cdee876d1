// The editor's screens driven without a window (ImGui's null backend): an engine with a given
// network output, input fed to ImGui before each frame, results read from the engine.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "editor.h"
#include "notifications.h"
#include "photo_creator.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

// ImGui's display size and the width and height handed to the editor each frame; kFooter and
// kCentre are cut from them.
constexpr int kWidth = 1280, kHeight = 860;

// A skin-mask engine with a photo whose left half the "network" calls skin.
class ReadyEngine {
 public:
  // Every pixel is mid-grey, and the stored network output sets channel 1 to 1 in columns x <
  // width / 2 and channel 0 elsewhere; for a width of 200 that is columns 0 … 99 against 100 …
  // 199. Marking the result valid and not busy, then calling UpdateImage, makes the engine build
  // its masks and preview as if a run had just finished.
  ReadyEngine(bool standalone, int width = 200, int height = 120) : engine(standalone) {
    const size_t pixels = static_cast<size_t>(width) * height;
    float* rgb = new float[pixels * 3 + 3]();
    for (size_t p = 0; p < pixels * 3; ++p) rgb[p] = 0.5f;
    EXPECT_TRUE(engine.LoadTexture(rgb, width, height, 3));
    output.assign(pixels * 3, 0.0f);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) output[(static_cast<size_t>(y) * width + x) * 3 + (x < width / 2 ? 1 : 0)] = 1.0f;
    engine.networkOutput = image_template<float>{width, height, 3, output.data()};
    engine.networkResultValid = true;
    engine.busy = false;
    engine.UpdateImage(true, nullptr, false);
  }
  // networkOutput points into `output`, which is destroyed before `engine`; clearing the view in
  // the destructor body, which runs before any member goes, keeps the engine from holding a
  // dangling pointer.
  ~ReadyEngine() { engine.networkOutput = {}; }

  PhotoCreator engine;
  std::vector<float> output;
};

// One ImGui context with the null backend around one editor.
class Gui {
 public:
  // No ini file is read or written, so no state carries over between tests. The font atlas has to
  // be built before the first NewFrame, and with the null backend nothing else builds it.
  explicit Gui(PhotoEngine& engine) : editor(engine) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    editor.PrepareResources();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~Gui() { ImGui::DestroyContext(); }

  // One frame; `input` sets ImGui's input first. False when the editor closed.
  bool Frame(const std::function<void(ImGuiIO&)>& input = {}) {
    ImGuiIO& io = ImGui::GetIO();
    // The wheel is zeroed each frame so one turn acts once; keys and buttons stay in io until a
    // later input changes them, which is why the tests release them explicitly.
    io.MouseWheel = 0.0f;
    if (input) input(io);
    ImGui::NewFrame();
    // LoadWindow draws the editor and returns false once it has closed; PostWindowRender must
    // follow ImGui::Render within the same frame.
    const bool open = editor.LoadWindow(kWidth, kHeight);
    ImGui::Render();
    editor.PostWindowRender();
    return open;
  }

  // Hovers over `area` until the button `label` of the window (the top modal popup when
  // `inPopup`) is under the mouse; its centre, or (-1, -1).
  ImVec2 Find(const char* label, bool inPopup, ImRect area) {
    // The label's ID is hashed with the window's ID as seed, which matches only a button pushed
    // directly in that window. Each grid point costs one frame: over kFooter that is 160 columns ×
    // 14 rows, up to 2240 frames.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (float y = area.Min.y; y < area.Max.y; y += 6)
      for (float x = area.Min.x; x < area.Max.x; x += 8) {
        Frame([&](ImGuiIO& io) { io.MousePos = ImVec2(x, y); });
        // In a popup, the window searched is the top of the open-popup stack; otherwise it is the
        // main window.
        ImGuiWindow* window = inPopup ? (g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window)
                                      : ImGui::FindWindowByName("##MainWindow");
        if (window && g.HoveredId == ImHashStr(label, 0, window->ID)) return ImVec2(x, y);
      }
    return ImVec2(-1, -1);
  }

  // A left click at `point` (press, release, one more frame).
  void Click(ImVec2 point) {
    // The third frame, with the button up, lets a click that acts on release take effect before
    // the test looks at the result.
    for (bool down : {true, false, false}) Frame([&](ImGuiIO& io) { io.MousePos = point, io.MouseDown[0] = down; });
  }

  Editor editor;
};

// The bottom 80 pixels, where the footer buttons are; kCentre is the middle 60 % across by 40 %
// down, 256 … 1024 by 258 … 602.
const ImRect kFooter(0, kHeight - 80, kWidth, kHeight);
const ImRect kCentre(kWidth * 0.2f, kHeight * 0.3f, kWidth * 0.8f, kHeight * 0.7f);

// --- Toasts -------------------------------------------------------------------------------------

TEST(Toasts, FadeInHoldFadeOutAndGo) {
  struct Case {
    int elapsed;
    float opacity;
  };
  // A toast of 3000 ms: 150 ms in, shown until 3150 ms, out until 3300 ms, then gone.
  for (const Case& c : {Case{75, 0.4f}, Case{151, 0.8f}, Case{3150, 0.8f}, Case{3225, 0.4f}, Case{3301, -1.0f}}) {
    SCOPED_TRACE(c.elapsed);
    const float opacity = ImGui::ToastOpacity(c.elapsed, 3000);
    // A negative opacity means the toast is gone.
    if (c.opacity < 0)
      EXPECT_LT(opacity, 0.0f);
    else
      EXPECT_NEAR(opacity, c.opacity, 1e-5f);
  }
}

TEST(Toasts, AnExpiredToastDisappearsFromTheScreen) {
  PhotoCreator engine(true);
  Gui gui(engine);
  // Notifications are global and outlive a test, so each test clears them before and after.
  ImGui::ClearAllNotifications();
  engine.SetToast(3000, "old", "");
  engine.SetToast(3000, "fresh", "");
  // Ageing the first toast by 3301 ms puts it past the 3300 ms that 3000 ms of display plus a 150
  // ms fade in and a 150 ms fade out take, so the next frame drops it and "fresh" moves to index 0
  // and window ##TOAST0.
  ImGui::notifications[0].creationTime -= std::chrono::milliseconds(3301);
  gui.Frame();
  ASSERT_EQ(ImGui::notifications.size(), 1u);
  EXPECT_STREQ(ImGui::notifications[0].content, "fresh");
  EXPECT_NE(ImGui::FindWindowByName("##TOAST0"), nullptr);
  ImGui::ClearAllNotifications();
}

// --- Result codes of the host-mode editor ---------------------------------------------------------

TEST(HostEditor, CancelClosesWithTwo) {
  // false builds the host-mode engine, whose editor ends with a result code instead of returning
  // to a start screen.
  ReadyEngine ready(false);
  Gui gui(ready.engine);
  gui.Frame();
  const ImVec2 cancel = gui.Find(" Cancel ", false, kFooter);
  ASSERT_GE(cancel.x, 0) << "no Cancel button in the footer";
  gui.Click(cancel);
  EXPECT_EQ(ready.engine.windowResult, kWindowClosed);
  EXPECT_FALSE(gui.Frame());
}

TEST(HostEditor, ApplyWaitsForTheRunningNetworkThenClosesWithFour) {
  ReadyEngine ready(false);
  Gui gui(ready.engine);
  gui.Frame();
  const ImVec2 apply = gui.Find(" Apply ", false, kFooter);
  ASSERT_GE(apply.x, 0);
  // A network run in progress: the apply waits with "Processing in progress...".
  ready.engine.runningCount = 1;
  ready.engine.busy = true;
  ready.engine.networkResultValid = false;
  // Enter is pressed in one frame and released in the next, as a real key would be.
  gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kEnter] = true; });
  gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kEnter] = false; });
  // For as long as the run is in progress, the editor stays open and waits.
  for (int frame = 0; frame < 30; ++frame) ASSERT_TRUE(gui.Frame());
  EXPECT_EQ(ready.engine.windowResult, kWindowApplyRequested);
  const ImGuiWindow* waiting = ImGui::FindWindowByName("ProgressApply");
  EXPECT_TRUE(waiting && waiting->Active) << "Processing in progress... is shown";
  // Once the run has finished with a valid result, the very next frame closes the editor with
  // kWindowApplied.
  ready.engine.runningCount = 0;
  ready.engine.busy = false;
  ready.engine.networkResultValid = true;
  EXPECT_FALSE(gui.Frame());
  EXPECT_EQ(ready.engine.windowResult, kWindowApplied);
}

TEST(HostEditor, ProgressCancelStopsTheRunAndClosesTheEditor) {
  ReadyEngine ready(false);
  Gui gui(ready.engine);
  // Busy is set before the first frame, and two frames pass before the search so that the popup is
  // open and drawn by then.
  ready.engine.busy = true;  // the progress popup opens
  gui.Frame();
  gui.Frame();
  const ImVec2 cancel = gui.Find(" Cancel ", true, kCentre);
  ASSERT_GE(cancel.x, 0) << "no Cancel in the progress popup";
  // Press and release at the same spot, without a third frame, so the result must already be set
  // by the release.
  gui.Frame([&](ImGuiIO& io) { io.MousePos = cancel, io.MouseDown[0] = true; });
  gui.Frame([&](ImGuiIO& io) { io.MouseDown[0] = false; });
  EXPECT_EQ(ready.engine.windowResult, kWindowClosed);
}

// --- Standalone editor ----------------------------------------------------------------------------

TEST(StandaloneEditor, CancelReturnsToTheStartScreenAndKeepsTheSensitivity) {
  ReadyEngine ready(true);
  Gui gui(ready.engine);
  // A sensitivity away from its start, so a cancel that reset it would show.
  ready.engine.SetAlpha(1.4f);
  gui.Frame();
  const ImVec2 cancel = gui.Find(" Cancel ", false, kFooter);
  ASSERT_GE(cancel.x, 0);
  gui.Click(cancel);
  // In the standalone editor, Cancel unloads the photo but leaves the window open on the start
  // screen.
  EXPECT_FALSE(ready.engine.ImageLoaded());
  EXPECT_EQ(ready.engine.windowResult, kWindowOpen);
  EXPECT_FLOAT_EQ(*ready.engine.alphaPtr, 1.4f);
  EXPECT_TRUE(gui.Frame());
}

// --- Image view and painting ------------------------------------------------------------------------

ImVec2 ScreenOf(const Editor& editor, float x, float y) {
  // The zoom enters squared: with previewScale 0.5, fitScale 2 and zoom 1.5 the scale is 0.5 × 2 ×
  // 2.25 = 2.25, and photo x 100 lands 225 pixels right of imageOrigin, less the scroll.
  // SourceUnder is the inverse.
  const float scale = editor.engine.previewScale * editor.fitScale * editor.zoom * editor.zoom;
  return ImVec2(editor.imageOrigin.x + x * scale - editor.scroll.x, editor.imageOrigin.y + y * scale - editor.scroll.y);
}

ImVec2 SourceUnder(const Editor& editor, ImVec2 point) {
  const float scale = editor.engine.previewScale * editor.fitScale * editor.zoom * editor.zoom;
  return ImVec2((point.x - editor.imageOrigin.x + editor.scroll.x) / scale,
                (point.y - editor.imageOrigin.y + editor.scroll.y) / scale);
}

TEST(ImageView, TheWheelZoomsAroundTheMouse) {
  ReadyEngine ready(true, 400, 300);
  Gui gui(ready.engine);
  gui.Frame();
  const ImVec2 mouse = ScreenOf(gui.editor, 130, 190);
  gui.Frame([&](ImGuiIO& io) { io.MousePos = mouse; });
  const ImVec2 before = SourceUnder(gui.editor, mouse);
  gui.Frame([&](ImGuiIO& io) { io.MousePos = mouse, io.MouseWheel = 20.0f; });
  // Each wheel unit adds 1/30 to the target: 20 units give 1 + 20/30 ≈ 1.667.
  EXPECT_FLOAT_EQ(gui.editor.zoomTarget, 1.0f + 20.0f / 30.0f);
  int frames = 0;
  // Each animated frame must keep the same photo point, within a pixel, under the mouse; the
  // 200-frame cap stops a zoom that never settles.
  while (gui.editor.zoom != gui.editor.zoomTarget && frames++ < 200) {
    gui.Frame([&](ImGuiIO& io) { io.MousePos = mouse; });
    const ImVec2 under = SourceUnder(gui.editor, mouse);
    ASSERT_NEAR(under.x, before.x, 1.0f) << "frame " << frames;
    ASSERT_NEAR(under.y, before.y, 1.0f) << "frame " << frames;
  }
  EXPECT_EQ(gui.editor.zoom, gui.editor.zoomTarget);
  EXPECT_GT(frames, 5) << "the zoom is animated";
  // The target stays within its range however far the wheel turns.
  gui.Frame([&](ImGuiIO& io) { io.MousePos = mouse, io.MouseWheel = 500.0f; });
  // 500 units would give about 17.7, but the target is held at MaximumZoom.
  EXPECT_EQ(gui.editor.zoomTarget, gui.editor.MaximumZoom());
}

// The footer's zoom steps, "Fit", "1:1" and keypad 1, with the label in the photo's own pixels:
// a small photo (fit above 100 %) and one larger than the preview (fit far below 100 %).
TEST(ImageView, ZoomStepsAndTheRealPixelLabel) {
  struct Case {
    int width, height;
  };
  // 400 × 300 fits above 100 %; 3100 × 1000 is larger than the preview and fits far below it.
  for (const Case& c : {Case{400, 300}, Case{3100, 1000}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ReadyEngine ready(true, c.width, c.height);
    Gui gui(ready.engine);
    gui.Frame();
    Editor& editor = gui.editor;
    const float atFit = editor.RealMagnification(1.0f);
    // The label rounds the real magnification to the nearest percent: 2.456 gives "246%".
    EXPECT_EQ(editor.ZoomLabel(), std::to_string(static_cast<int>(atFit * 100 + 0.5f)) + "%");

    const ImVec2 oneToOne = gui.Find("1:1", false, kFooter);
    ASSERT_GE(oneToOne.x, 0) << "no 1:1 button in the footer";
    gui.Click(oneToOne);
    EXPECT_NEAR(editor.RealMagnification(editor.zoomTarget), 1.0f, 1e-4f);
    EXPECT_EQ(editor.ZoomLabel(), "100%");

    // The group stays centred as its label changes: the button is looked for again.
    ImVec2 plus = gui.Find(" + ", false, kFooter);
    ASSERT_GE(plus.x, 0);
    // Up to 40 presses; it stops as soon as the target reaches the maximum.
    for (int press = 0; press < 40 && editor.zoomTarget < editor.MaximumZoom(); ++press) {
      gui.Click(plus);
      plus = gui.Find(" + ", false, kFooter);
      ASSERT_GE(plus.x, 0);
    }
    EXPECT_EQ(editor.zoomTarget, editor.MaximumZoom());
    EXPECT_GE(editor.RealMagnification(editor.zoomTarget), 4.0f - 1e-4f) << "at least 400 % of the photo's pixels";
    // The target jumps at once while the view animates toward it; up to 600 frames are allowed to
    // get there.
    for (int frame = 0; frame < 600 && editor.zoom != editor.zoomTarget; ++frame) gui.Frame();
    EXPECT_EQ(editor.zoom, editor.zoomTarget) << "the view gets there";

    const ImVec2 fit = gui.Find("Fit", false, kFooter);
    ASSERT_GE(fit.x, 0);
    gui.Click(fit);
    EXPECT_EQ(editor.zoomTarget, 1.0f);
    // Keypad 1 jumps straight to 1:1, whatever the zoom at the time.
    gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kKeypad1] = true; });
    gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kKeypad1] = false; });
    EXPECT_EQ(editor.ZoomLabel(), "100%");
  }
}

TEST(ImageView, ARightButtonDragErasesTheMaskAlongTheStroke) {
  ReadyEngine ready(true, 400, 300);
  Gui gui(ready.engine);
  gui.Frame();
  // A horizontal stroke at photo row 150 from x 100 to x 300, sampled at five points 50 photo
  // pixels apart with the right button (index 1) held.
  const ImVec2 from = ScreenOf(gui.editor, 100, 150), to = ScreenOf(gui.editor, 300, 150);
  for (int step = 0; step <= 4; ++step) {
    const float t = step / 4.0f;
    gui.Frame([&](ImGuiIO& io) {
      io.MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y);
      io.MouseDown[1] = true;
    });
  }
  gui.Frame([](ImGuiIO& io) { io.MouseDown[1] = false; });
  const uint8_t* mask = ready.engine.userMask.get();
  const auto at = [&](int x, int y) { return mask[static_cast<size_t>(y) * 400 + x]; };
  // Checked every 7 pixels between the samples: the stroke must be filled between mouse positions
  // 50 pixels apart, not only at them.
  for (int x = 102; x <= 298; x += 7) EXPECT_EQ(at(x, 150), 0) << "x " << x;  // no gaps
  EXPECT_EQ(at(200, 150 + 12), 255) << "outside the brush radius";
  EXPECT_EQ(at(50, 150), 255);
  EXPECT_TRUE(ready.engine.handEdited);
  // The preview shows the erased line in red: no mask there.
  const image_template<float>& preview = ready.engine.previewImage;
  // The preview holds four floats per pixel; (150, 150) lies in the left half the network called
  // skin, so once erased it must show red and no green.
  const float* pixel = preview.data + (static_cast<size_t>(150) * preview.width + 150) * 4;
  EXPECT_GT(pixel[0], 0.4f);
  EXPECT_EQ(pixel[1], 0.0f);
}

TEST(Tools, MaskToolsByKeys) {
  ReadyEngine ready(true, 64, 48);
  Gui gui(ready.engine);
  // Keys (and Ctrl) are held for `frames` frames, then released in one more.
  const auto hold = [&](std::initializer_list<int> held, bool ctrl, int frames) {
    for (int frame = 0; frame < frames; ++frame)
      gui.Frame([&](ImGuiIO& io) {
        for (int key : held) io.KeysDown[key] = true;
        io.KeyCtrl = ctrl;
      });
    gui.Frame([&](ImGuiIO& io) {
      for (int key : held) io.KeysDown[key] = false;
      io.KeyCtrl = false;
    });
  };
  // True when each of the 64 × 48 mask bytes equals `value`.
  const auto maskIs = [&](uint8_t value) {
    return std::all_of(ready.engine.userMask.get(), ready.engine.userMask.get() + 64 * 48,
                       [&](uint8_t b) { return b == value; });
  };
  // Ctrl + E picks the eraser (tool 2) and clears the whole mask; Ctrl + B picks the brush (tool
  // 1) and fills it.
  hold({keys::kE}, true, 1);
  EXPECT_EQ(ready.engine.currentTool, 2);
  EXPECT_TRUE(maskIs(0)) << "Ctrl + eraser clears the mask";
  hold({keys::kB}, true, 1);
  EXPECT_EQ(ready.engine.currentTool, 1);
  EXPECT_TRUE(maskIs(255)) << "Ctrl + brush fills it";
  // After 120 frames of ] the radius must be 100, and 30 frames of [ must then take 30 off, one
  // per frame at the 1/60 s frame time.
  hold({keys::kRightBracket}, false, 120);  // two seconds at 60 frames per second
  EXPECT_EQ(gui.editor.brushRadius, 100);
  hold({keys::kLeftBracket}, false, 30);
  EXPECT_EQ(gui.editor.brushRadius, 70);
  // Z without Ctrl picks tool 0.
  hold({keys::kZ}, false, 1);
  EXPECT_EQ(ready.engine.currentTool, 0);
}

// A drag with the button held from `from` to `to` (source pixels), then the release.
void Drag(Gui& gui, int button, ImVec2 from, ImVec2 to) {
  // The points are stepped in photo pixels and turned into screen points with the view of that
  // moment, so the drag lands on the same photo pixels at any zoom.
  for (int step = 0; step <= 4; ++step) {
    const float t = step / 4.0f;
    const ImVec2 a = ScreenOf(gui.editor, from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
    gui.Frame([&](ImGuiIO& io) { io.MousePos = a, io.MouseDown[button] = true; });
  }
  gui.Frame([&](ImGuiIO& io) { io.MouseDown[button] = false; });
}

// One press of a key with Ctrl (and Shift) held.
void CtrlKey(Gui& gui, int key, bool shift) {
  gui.Frame([&](ImGuiIO& io) { io.KeyCtrl = true, io.KeyShift = shift, io.KeysDown[key] = true; });
  gui.Frame([&](ImGuiIO& io) { io.KeyCtrl = io.KeyShift = false, io.KeysDown[key] = false; });
}

std::vector<uint8_t> MaskOf(const PhotoCreator& engine) {
  // The mask holds one byte per photo pixel, width × height of the loaded image.
  const size_t pixels = static_cast<size_t>(engine.imageHandler.image.width) * engine.imageHandler.image.height;
  return std::vector<uint8_t>(engine.userMask.get(), engine.userMask.get() + pixels);
}

// Corrections made with the mouse and the keys, stepped back with Ctrl + Z and forth with
// Ctrl + Shift + Z and Ctrl + Y; the preview follows.
TEST(Tools, UndoAndRedoFromTheKeyboard) {
  ReadyEngine ready(true, 400, 300);
  Gui gui(ready.engine);
  gui.Frame();
  struct Edit {
    const char* name;
    std::function<void()> make;
  };
  // Each edit must change the mask, so the four give four distinct undo steps; the brush edits
  // press B first because the erase left the tool unchanged.
  const std::vector<Edit> edits = {
      {"right-button erase", [&] { Drag(gui, 1, ImVec2(60, 150), ImVec2(300, 150)); }},
      {"brush",
       [&] {
         gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kB] = true; });
         gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kB] = false; });
         Drag(gui, 0, ImVec2(150, 100), ImVec2(150, 200));
       }},
      {"clear (Ctrl + E)", [&] { CtrlKey(gui, keys::kE, false); }},
      {"brush after clear",
       [&] {
         gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kB] = true; });
         gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kB] = false; });
         Drag(gui, 0, ImVec2(100, 50), ImVec2(120, 60));
       }},
  };
  // states[0] is the mask before any edit; states[i] is the mask after edit i.
  std::vector<std::vector<uint8_t>> states = {MaskOf(ready.engine)};
  for (const Edit& edit : edits) {
    edit.make();
    states.push_back(MaskOf(ready.engine));
    EXPECT_NE(states.back(), states[states.size() - 2]) << edit.name << " changed the mask";
  }
  // Undo runs newest first: undoing edit i must give back states[i - 1].
  for (size_t i = edits.size(); i > 0; --i) {
    SCOPED_TRACE(std::string("undo ") + edits[i - 1].name);
    CtrlKey(gui, keys::kZ, false);
    EXPECT_EQ(MaskOf(ready.engine), states[i - 1]);
  }
  EXPECT_EQ(ready.engine.currentTool, 1) << "Ctrl + Z is not the Z key of the pan tool";
  const image_template<float>& preview = ready.engine.previewImage;
  // (80, 150) lies in the erased stroke (x 60 … 300) and in the skin half, so the undone erase
  // brings the green back.
  const float* kept = preview.data + (static_cast<size_t>(150) * preview.width + 80) * 4;
  EXPECT_GT(kept[1], 0.2f) << "the preview shows the erase undone";
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(std::string("redo ") + edits[i].name);
    // Redo alternates: even steps use Ctrl + Shift + Z, odd steps Ctrl + Y (0 and 2 by Z, 1 and 3
    // by Y).
    CtrlKey(gui, i % 2 ? keys::kY : keys::kZ, i % 2 == 0);
    EXPECT_EQ(MaskOf(ready.engine), states[i + 1]);
  }
}

// The brush is as wide on screen at fit as at 400 %: its radius in photo pixels follows the zoom.
TEST(Tools, TheBrushKeepsItsSizeOnScreen) {
  ReadyEngine ready(true, 3100, 1000);
  Gui gui(ready.engine);
  gui.Frame();
  Editor& editor = gui.editor;
  float x = 1200;  // a new place each time: a dot where the last one was changes nothing
  for (float magnification : {editor.RealMagnification(1.0f), 4.0f}) {
    SCOPED_TRACE(magnification);
    // The zoom keeps this photo point under the mouse; a dot there with the right button.
    const ImVec2 centre = ScreenOf(editor, x += 300, 500);
    // The zoom is set from the wanted real magnification, so the test does not depend on the fit
    // scale of this photo.
    editor.zoomTarget = editor.ZoomForMagnification(magnification);
    for (int frame = 0; frame < 600 && editor.zoom != editor.zoomTarget; ++frame)
      gui.Frame([&](ImGuiIO& io) { io.MousePos = centre; });
    // The mask is refilled so that only this dot erases anything.
    std::fill(ready.engine.userMask.get(), ready.engine.userMask.get() + 3100 * 1000, 255);
    const ImVec2 pixel = SourceUnder(editor, centre);
    // A point well inside the photo, so the dot is not clipped at an edge.
    ASSERT_TRUE(pixel.x > 100 && pixel.x < 3000 && pixel.y > 100 && pixel.y < 900) << pixel.x << ", " << pixel.y;
    gui.Frame([&](ImGuiIO& io) { io.MousePos = centre, io.MouseDown[1] = true; });
    gui.Frame([&](ImGuiIO& io) { io.MouseDown[1] = false; });
    const int x0 = static_cast<int>(pixel.x), y0 = static_cast<int>(pixel.y);
    int end = x0;
    while (end < 3099 && ready.engine.userMask[static_cast<size_t>(y0) * 3100 + end + 1] != 255) ++end;
    // Photo pixels times the real magnification give screen pixels: at 4× a brush radius of 70
    // should erase about 17 or 18 photo pixels.
    const float radiusOnScreen = (end - x0 + 1) * editor.RealMagnification(editor.zoom);
    // The tolerance is one photo pixel on screen plus one, and never under 2: 5 screen pixels at
    // 4×.
    EXPECT_NEAR(radiusOnScreen, editor.brushRadius, std::max(2.0f, editor.RealMagnification(editor.zoom) + 1));
  }
}

// --- Progress and apply -----------------------------------------------------------------------------

// Cancel in the progress popup of the standalone editor stops the run and keeps the photo with
// the mask it showed before and the corrections painted on it.
TEST(StandaloneEditor, ProgressCancelKeepsThePhotoAndItsCorrections) {
  ReadyEngine ready(true, 400, 300);
  Gui gui(ready.engine);
  gui.Frame();
  Drag(gui, 1, ImVec2(60, 150), ImVec2(300, 150));
  // Both masks are copied before the run so that the state after the cancel can be compared with
  // them.
  const std::vector<uint8_t> corrected = MaskOf(ready.engine);
  const std::vector<uint8_t> skin(ready.engine.skinMask.get(), ready.engine.skinMask.get() + 400 * 300);
  ready.engine.busy = true;  // a network run: the progress popup opens
  // A run in progress: no valid result, so the earlier skin mask is the only one to fall back on.
  ready.engine.networkResultValid = false;
  gui.Frame();
  gui.Frame();
  const ImVec2 cancel = gui.Find(" Cancel ", true, kCentre);
  ASSERT_GE(cancel.x, 0) << "no Cancel in the progress popup";
  gui.Click(cancel);
  ASSERT_TRUE(gui.Frame());
  EXPECT_TRUE(ready.engine.ImageLoaded());
  EXPECT_EQ(ready.engine.windowResult, kWindowOpen);
  EXPECT_FALSE(ready.engine.busy);
  EXPECT_EQ(MaskOf(ready.engine), corrected);
  EXPECT_TRUE(std::equal(skin.begin(), skin.end(), ready.engine.skinMask.get())) << "the mask shown before the run";
  EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  // The corrections can still be undone.
  CtrlKey(gui, keys::kZ, false);
  EXPECT_TRUE(std::all_of(ready.engine.userMask.get(), ready.engine.userMask.get() + 400 * 300,
                          [](uint8_t b) { return b == 255; }));
}

// A run that failed (a device error, a photo too small) leaves nothing to wait for: Apply and
// Enter end the editor with 4 at once instead of showing "Processing in progress..." for good.
TEST(HostEditor, ApplyAfterAFailedRunEndsWithFour) {
  for (bool byEnter : {false, true}) {
    SCOPED_TRACE(byEnter ? "Enter" : "Apply");
    ReadyEngine ready(false);
    Gui gui(ready.engine);
    gui.Frame();
    const ImVec2 apply = gui.Find(" Apply ", false, kFooter);
    ASSERT_GE(apply.x, 0);
    // What a failed run leaves: no result, nothing running, its error waiting as a toast.
    ready.engine.networkResultValid = false;
    ready.engine.runningCount = 0;
    ready.engine.busy = false;
    ready.engine.errorTitle = "Failed to process image";
    ready.engine.errorText = "The image is 4 x 4 pixels";
    ready.engine.errorFlag = true;
    bool open = true;
    if (byEnter) {
      // Enter is only pressed; the editor must end without waiting for the release.
      open = gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kEnter] = true; });
    } else {
      gui.Frame([&](ImGuiIO& io) { io.MousePos = apply, io.MouseDown[0] = true; });
      open = gui.Frame([&](ImGuiIO& io) { io.MouseDown[0] = false; });
    }
    // Up to five more frames for the editor to close, which must be enough.
    for (int frame = 0; frame < 5 && open; ++frame) open = gui.Frame();
    EXPECT_FALSE(open);
    EXPECT_EQ(ready.engine.windowResult, kWindowApplied);
    // The error toast is cleared so that the next case starts clean.
    ImGui::ClearAllNotifications();
  }
}

// --- Folder stepping ---------------------------------------------------------------------------------

TEST(ImageView, SteppingPastTheFolderEndsSaysSo) {
  const fs::path folder = fs::temp_directory_path() / "screens-stepping";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* name : {"a.png", "b.png", "c.PNG", "notes.txt"}) std::ofstream(folder / name) << "x";
  const std::vector<std::string> photos = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff"};
  struct Case {
    const char* file;
    int shift;
    std::string expected;
  };
  // Stepping past either end returns an empty string; the cases also expect nothing after b.png,
  // so c.PNG does not follow it.
  for (const Case& c : {Case{"a.png", 1, (folder / "b.png").string()}, Case{"b.png", -1, (folder / "a.png").string()},
                        Case{"a.png", -1, ""}, Case{"b.png", 1, ""}, Case{"c.PNG", 1, ""}}) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.shift));
    EXPECT_EQ(shiftFileInFolder((folder / c.file).string(), photos, c.shift, false), c.expected);
  }

  ReadyEngine ready(true);
  ready.engine.currentFile = (folder / "a.png").string();
  Gui gui(ready.engine);
  ImGui::ClearAllNotifications();
  // Alt + Shift + Left from a.png, the first photo, must leave a single 3000 ms toast saying
  // "Beginning".
  gui.Frame([](ImGuiIO& io) {
    io.KeysDown[keys::kLeftAlt] = io.KeysDown[keys::kLeftShift] = io.KeysDown[keys::kLeft] = true;
  });
  ASSERT_EQ(ImGui::notifications.size(), 1u);
  EXPECT_STREQ(ImGui::notifications[0].content, "Beginning");
  EXPECT_EQ(ImGui::notifications[0].dismissTime, 3000);
  ImGui::ClearAllNotifications();
  fs::remove_all(folder);
}

// --- Bad input --------------------------------------------------------------------------------------

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  // Full paths of every entry below the folder, subfolders included, so that anything written
  // anywhere would show.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
  return names;
}

TEST(OpenPhoto, WhatCannotBeOpenedGetsAToastAndNothingIsWritten) {
  const fs::path folder = fs::temp_directory_path() / "screens-bad-input";
  fs::remove_all(folder);
  fs::create_directories(folder / "holiday");
  // A file named .jpg whose contents are not an image that can be decoded.
  std::ofstream(folder / "broken.jpg") << "\xff\xd8\xff\xe0 not really a JPEG";
  std::ofstream(folder / "notes.txt") << "shopping list";
  const std::set<std::string> before = Listing(folder);

  struct Case {
    std::string path, says;
  };
  PhotoCreator engine(true);
  Gui gui(engine);
  // A folder, an undecodable file, a text file and a missing path; each toast must name the path,
  // and the folder's must also say "is a folder".
  for (const Case& c : {Case{(folder / "holiday").string(), "is a folder"}, Case{(folder / "broken.jpg").string(), ""},
                        Case{(folder / "notes.txt").string(), ""}, Case{(folder / "missing.png").string(), ""}}) {
    SCOPED_TRACE(c.path);
    ImGui::ClearAllNotifications();
    gui.editor.OpenPhoto(c.path);
    EXPECT_TRUE(gui.Frame()) << "the editor stays open";
    ASSERT_FALSE(ImGui::notifications.empty()) << "a toast says what is wrong";
    const std::string content = ImGui::notifications.back().content;
    EXPECT_NE(content.find(c.path), std::string::npos) << content;
    if (!c.says.empty()) {
      EXPECT_NE(content.find(c.says), std::string::npos) << content;
    }
    EXPECT_FALSE(engine.ImageLoaded());
  }
  // Nothing was created or removed by the failed opens.
  EXPECT_EQ(Listing(folder), before);
  ImGui::ClearAllNotifications();
  fs::remove_all(folder);
}

// --- Save ------------------------------------------------------------------------------------------------

TEST(StandaloneEditor, SaveWritesTheRetouchedFileBesideThePhoto) {
  const fs::path folder = fs::temp_directory_path() / "screens-save";
  fs::remove_all(folder);
  fs::create_directories(folder);
  ReadyEngine ready(true, 64, 48);
  // The photo file does not exist; only its name and folder decide where the result goes.
  ready.engine.currentFile = (folder / "face.jpg").string();
  Gui gui(ready.engine);
  gui.Frame();
  const ImVec2 save = gui.Find(" Save ", false, kFooter);
  ASSERT_GE(save.x, 0);
  gui.Click(save);
  // Saving runs in the background; frames are drawn until the engine's saving flag drops, at most
  // 400 of them.
  for (int frame = 0; frame < 400 && ready.engine.saving; ++frame) gui.Frame();
  EXPECT_FALSE(ready.engine.saving);
  const fs::path written = folder / "Retouched" / "face_retouched.png";
  EXPECT_TRUE(fs::is_regular_file(written));
  // Only the finished file: no temporary left beside it, the photo untouched (never written).
  EXPECT_EQ(Listing(folder), (std::set<std::string>{(folder / "Retouched").string(), written.string()}));
  // Each save says which file it wrote, and when it replaced one.
  ASSERT_FALSE(ImGui::notifications.empty());
  EXPECT_EQ(std::string(ImGui::notifications.back().content), "Saved " + written.string());
  gui.Click(save);
  for (int frame = 0; frame < 400 && ready.engine.saving; ++frame) gui.Frame();
  EXPECT_EQ(std::string(ImGui::notifications.back().content),
            "Saved " + written.string() + " (it replaced the earlier file)");

  // Save As with the mask alone: a one-channel grey file.
  const fs::path mask = folder / "face_mask.png";
  ready.engine.SaveImage(mask.string(), true, true, nullptr);
  for (int frame = 0; frame < 400 && ready.engine.saving; ++frame) gui.Frame();
  // 8 bits per pixel with a min-is-black colour type is FreeImage's single-channel grey.
  FIBITMAP* grey = FreeImage_Load(FIF_PNG, mask.c_str(), 0);
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(FreeImage_GetBPP(grey), 8u);
  EXPECT_EQ(FreeImage_GetColorType(grey), FIC_MINISBLACK);
  FreeImage_Unload(grey);
  ImGui::ClearAllNotifications();
  fs::remove_all(folder);
}

// --- Closing, stored settings, model revision ---------------------------------------------------------

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(600)) {
  // Polls every 5 ms; false once the deadline has passed without the condition holding.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t FilesIn(const fs::path& folder) {
  // With an error_code the iteration stops quietly, so a missing folder counts 0 instead of
  // throwing.
  std::error_code ec;
  size_t count = 0;
  for (fs::directory_iterator item(folder, ec), end; !ec && item != end; item.increment(ec))
    count += item->is_regular_file();
  return count;
}

// The window's close button (Close) and the end of Show both stop a batch run in progress.
TEST(Closing, TheWindowGoingStopsABatchRun) {
  const fs::path folder = fs::temp_directory_path() / "screens-close-run";
  const fs::path sample = fs::path(std::getenv("LM_SOURCE_DIR")) / "samples" / "portrait.png";
  for (bool byShow : {false, true}) {
    SCOPED_TRACE(byShow ? "Show returns" : "close button");
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> photos;
    for (int i = 0; i < 6; ++i) {
      photos.push_back((folder / ("p" + std::to_string(i) + ".png")).string());
      fs::copy_file(sample, photos.back());
    }
    PhotoCreator engine(true);
    engine.LoadMainImage(photos);
    // Loading a list runs on the batch thread; the run starts only after endThread says the
    // loading is done.
    ASSERT_TRUE(WaitFor([&] { return engine.batch.endThread.load(); }));
    engine.StartBatching();
    ASSERT_EQ(engine.screenMode, kModeRunning);
    // rfind at position 0 tests that the status starts with "Photo 1 of 6", i.e. that the run is
    // under way.
    ASSERT_TRUE(WaitFor([&] { return engine.GetBatchProgress().statusText.rfind("Photo 1 of 6", 0) == 0; }));
    if (byShow)
      EXPECT_EQ(engine.Show(false, true), kWindowClosed);
    else
      engine.Close();
    EXPECT_FALSE(engine.batch.run.joinable()) << "the run thread has ended";
    EXPECT_EQ(engine.screenMode, kModeSingleImage);
    EXPECT_EQ(engine.BatchCount(), 0u);
    // Fewer results than photos shows the run stopped before finishing.
    EXPECT_LT(FilesIn(folder / "Retouched"), photos.size());
  }
  fs::remove_all(folder);
}

TEST(StoredSettings, TheStandaloneEditorReadsAnyStoredPortraitScale) {
  const struct {
    const char* stored;
    int choice;
  } cases[] = {{"2", 2}, {"", -1}, {"abc", 0}, {"3x", 0}, {"99999999999", 0}, {"7", 3}, {"-4", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("resolution \"") + c.stored + "\"");
    PhotoCreator engine(true);
    setToReg(engine.settingsGroup, "resolution", c.stored);
    EXPECT_EQ(engine.Show(false, true), kWindowClosed);  // no window here: it closes at once
    EXPECT_EQ(*engine.portraitChoicePtr, c.choice);
  }
  std::string value = "unset";
  EXPECT_TRUE(getFromPlist("Lumadermix Skin Mask_WIN_MAX", value));
  EXPECT_EQ(value, "");
}

TEST(ModelRevision, DigitsHeldWhileAPortraitButtonIsClickedSwitchIt) {
  ReadyEngine ready(false);
  Gui gui(ready.engine);
  // The revision starts at 1, so a change to 5 can only come from the digits held during the
  // click.
  ready.engine.wantedModelRevision = 1;
  gui.Frame();
  const ImVec2 autoButton = gui.Find("##auto", false, kFooter);
  ASSERT_GE(autoButton.x, 0) << "no Auto button in the footer";
  ImGui::ClearAllNotifications();
  // Digits 2 and 5 are held together; the test expects revision 5 from them.
  const auto holdTwoAndFive = [](ImGuiIO& io) {
    io.KeysDown[keys::kDigit0 + 2] = io.KeysDown[keys::kDigit0 + 5] = true;
  };
  for (bool down : {true, false})
    gui.Frame([&](ImGuiIO& io) { holdTwoAndFive(io), io.MousePos = autoButton, io.MouseDown[0] = down; });
  EXPECT_EQ(ready.engine.wantedModelRevision, 5);
  // The new revision is stored under "modelrevision" as well as set on the engine.
  EXPECT_EQ(getFromRegInt(ready.engine.settingsGroup, "modelrevision", 1), 5);
  ASSERT_EQ(ImGui::notifications.size(), 1u);
  EXPECT_STREQ(ImGui::notifications[0].content, "Switch model to 5");
  EXPECT_EQ(ImGui::notifications[0].dismissTime, 5000);
  // The same digits again change nothing and say nothing; no digit keeps the revision.
  EXPECT_TRUE(gui.editor.SwitchModelRevision());
  gui.Frame([](ImGuiIO& io) { io.KeysDown[keys::kDigit0 + 2] = io.KeysDown[keys::kDigit0 + 5] = false; });
  EXPECT_FALSE(gui.editor.SwitchModelRevision());
  EXPECT_EQ(ready.engine.wantedModelRevision, 5);
  EXPECT_EQ(ImGui::notifications.size(), 1u);
  ImGui::ClearAllNotifications();
}

// The header's "Photo edges" box switches the enlargement, stores it and recomputes the mask
// at once (the old result no longer counts).
TEST(Header, ThePhotoEdgesBoxSwitchesStoresAndRecomputes) {
  ReadyEngine ready(false);
  Gui gui(ready.engine);
  const bool before = ready.engine.photoEdges;
  const ImVec2 box = gui.Find("Photo edges", false, ImRect(0, 0, kWidth, 80));
  ASSERT_GE(box.x, 0) << "no Photo edges box in the header";
  ASSERT_TRUE(ready.engine.networkResultValid);
  gui.Click(box);
  EXPECT_EQ(ready.engine.photoEdges, !before);
  // The stored value is "photo" when the box turns the photo edges on and "smooth" when it turns
  // them off.
  EXPECT_EQ(getFromReg(ready.engine.settingsGroup, "edges", "?"), before ? "smooth" : "photo");
  EXPECT_FALSE(ready.engine.networkResultValid) << "the mask was not recomputed";
  // The click started a new run; it is stopped before the engine goes away.
  ready.engine.StopNetProcessing();
}

// --- The batch screen ----------------------------------------------------------------------------------

// A folder chosen in the open dialog lists its photos; its broken files share one toast.
TEST(BatchScreen, AChosenFolderListsItsPhotosAndOneToastSumsUpTheBrokenOnes) {
  const fs::path folder = fs::temp_directory_path() / "screens-batch-folder";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path sample = fs::path(std::getenv("LM_SOURCE_DIR")) / "samples" / "portrait.png";
  fs::copy_file(sample, folder / "good.png");
  // 40 broken files numbered 100 … 139, so the names are all the same length; with good.png that
  // makes 41 entries.
  for (int i = 0; i < 40; ++i) std::ofstream(folder / ("broken" + std::to_string(100 + i) + ".jpg")) << "broken";
  PhotoCreator engine(true);
  Gui gui(engine);
  ImGui::ClearAllNotifications();
  AddChosenPaths(gui.editor, {folder.string()});
  ASSERT_TRUE(WaitFor([&] { return engine.batch.endThread.load(); }));
  EXPECT_EQ(engine.BatchCount(), 41u);
  EXPECT_EQ(engine.screenMode, kModeListReady);
  gui.Frame();
  ASSERT_EQ(ImGui::notifications.size(), 1u);
  const std::string text = ImGui::notifications[0].content;
  // One toast for all 40, naming a few files and then "... and 37 more.", so 3 names are listed.
  EXPECT_EQ(text.rfind("40 photos could not be read or processed:", 0), 0u) << text;
  EXPECT_NE(text.find("... and 37 more."), std::string::npos) << text;

  // The run's choices on this screen: the skin type and replacing earlier results (off).
  EXPECT_GE(gui.Find("##Skin", false, ImRect(0, 0, kWidth, kHeight)).x, 0) << "no skin type on the batch screen";
  const ImVec2 overwrite = gui.Find("Overwrite existing results", false, ImRect(0, 0, kWidth, kHeight));
  ASSERT_GE(overwrite.x, 0);
  EXPECT_FALSE(engine.batch.overwrite);
  gui.Click(overwrite);
  EXPECT_TRUE(engine.batch.overwrite);
  // The batch list is emptied before the engine and the folder go.
  engine.ClearBatching();
  ImGui::ClearAllNotifications();
  fs::remove_all(folder);
}

}  // namespace
