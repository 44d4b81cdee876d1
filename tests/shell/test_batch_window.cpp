// The batch list and the photo submission in a real window (Xvfb): files dropped on the
// window, the run started from the start screen running to the end with the statuses and the
// error toast, deletion from the strip, " Clear List ", and " Not happy? " → " Send photo "
// against a server of the test.
#include <FreeImage.h>
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../engine/engine_fixtures.h"
#include "../online/test_server.h"
#include "editor.h"
#include "file_dialog.h"
#include "glfw_window.h"
#include "notifications.h"
#include "photo_creator.h"
#include "settings.h"
#include "window_suite.h"

namespace {

namespace fs = std::filesystem;
using engine_test::TempDir;

// Each session hook runs once per frame: input before the GUI frame is built, check after it is
// rendered. Once frame reaches frameLimit, every frame from then on adds a failure and closes the
// window, so a stuck test ends instead of hanging.
struct Session {
  std::function<void(Editor&, GLFWwindow*, int frame)> input;
  std::function<void(Editor&, int frame)> check;
  int frameLimit = 3000;
};

// The pointer position the test holds across frames. A negative x means none is set, and ImGui's
// own mouse position is left alone. RunSession resets it, so one test's pointer never leaks into
// the next.
ImVec2 pointer(-1, -1);

// Installs a frame probe, runs the window with engine.Show until windowResult turns closed, and
// returns Show's code. The probe captures session and engine by reference, so it is removed before
// returning.
int RunSession(PhotoCreator& engine, const Session& session) {
  pointer = ImVec2(-1, -1);
  FrameProbe probe;
  probe.beforeGuiFrame = [&](Editor& editor, GLFWwindow* window, int frame) {
    if (frame >= session.frameLimit) {
      ADD_FAILURE() << "the session did not end within " << session.frameLimit << " frames";
      engine.windowResult = kWindowClosed;
    }
    // The pointer stays where the test put it, so a press is released over the same widget.
    ImGui::GetIO().MouseDown[0] = false;
    if (pointer.x >= 0) ImGui::GetIO().MousePos = pointer;
    if (session.input) session.input(editor, window, frame);
  };
  probe.afterRender = [&](Editor& editor, int frame) {
    if (session.check) session.check(editor, frame);
  };
  SetFrameProbe(probe);
  const int code = engine.Show(false, true);
  SetFrameProbe({});
  return code;
}

// With LM_SCREENSHOT_DIR set (make screenshots), the drawn frame goes to <dir>/<name>.png.
void Screenshot(const char* name) {
  // Without the variable nothing is drawn to disk. Otherwise the current viewport is read back as
  // RGB and copied into a 24-bit FreeImage bitmap.
  const char* folder = std::getenv("LM_SCREENSHOT_DIR");
  if (!folder) return;
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  FIBITMAP* bitmap = FreeImage_Allocate(viewport[2], viewport[3], 24);
  std::vector<unsigned char> rgb(static_cast<size_t>(viewport[2]) * viewport[3] * 3);
  // Alignment 1 keeps rows packed to match the buffer size. At width 1001 a row is 3003 bytes,
  // which the default alignment of 4 would pad to 3004 and overrun the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, viewport[2], viewport[3], GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
  for (int y = 0; y < viewport[3]; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, y);  // both bottom-up
    for (int x = 0; x < viewport[2]; ++x) {
      const unsigned char* pixel = &rgb[(static_cast<size_t>(y) * viewport[2] + x) * 3];
      // The FI_RGBA_* offsets place each channel where FreeImage expects it, because its byte
      // order inside a pixel differs between platforms.
      line[x * 3 + FI_RGBA_RED] = pixel[0];
      line[x * 3 + FI_RGBA_GREEN] = pixel[1];
      line[x * 3 + FI_RGBA_BLUE] = pixel[2];
    }
  }
  FreeImage_Save(FIF_PNG, bitmap, (std::string(folder) + "/" + name + ".png").c_str(), 0);
  FreeImage_Unload(bitmap);
}

float TextWidth(const char* text) { return ImGui::CalcTextSize(text).x; }

// Presses the left button at `point` for one frame (call on two frames: move, then press).
void Click(ImVec2 point, bool press) {
  pointer = point;
  ImGui::GetIO().MousePos = point;
  ImGui::GetIO().MouseDown[0] = press;
}

// The centre of the start screen's " Start Processing " button.
ImVec2 StartButton() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 origin = ImGui::GetMainViewport()->WorkPos, size = ImGui::GetMainViewport()->WorkSize;
  // Width of the row that ends with the button: half the free space left of "  About  ", less the
  // button, plus the leading sentence. The vertical spot follows the same layout. At a work height
  // of 960 it is 480 - 200 + 10 = 290 px below the top.
  const float x = (size.x - TextWidth("  About  ") - style.ItemSpacing.x) / 2 - TextWidth(" Start Processing ") +
                  TextWidth("Choose a photo to adjust the settings or ") + style.ItemSpacing.x;
  return ImVec2(origin.x + x + TextWidth(" Start Processing ") / 2, origin.y + size.y / 2 - size.y / 4.8f + 10);
}

// A window of the strip by the name it was given ("##child0", ...), or null.
ImGuiWindow* StripEntry(int index) {
  // The trailing underscore keeps "##child1_" from matching "##child10_". Only active windows
  // count, so entries no longer drawn are skipped.
  const std::string name = "##child" + std::to_string(index) + "_";
  for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
    if (window->Active && std::string(window->Name).find(name) != std::string::npos) return window;
  return nullptr;
}

bool ToastSays(const std::string& text) {
  // Matches a substring in any toast shown at the moment, not only the newest one.
  for (const ImGuiToast& toast : ImGui::notifications)
    if (std::string(toast.content).find(text) != std::string::npos) return true;
  return false;
}

class BatchWindow : public WindowSuite {
 protected:
  void SetUp() override {
    // The engine comes from WindowSuite and is shared by the tests. The batch list, the image, the
    // window state and leftover toasts are reset so one test cannot feed the next.
    engine->ClearBatching();
    engine->ClearImageData();
    engine->windowResult = kWindowOpen;
    ImGui::ClearAllNotifications();
  }
  TempDir dir;
};

TEST_F(BatchWindow, DroppedFilesRunToTheEndWithTheirStatuses) {
  const std::string done = dir.file("done.png"), broken = dir.file("broken.jpg"), good = dir.file("good.png");
  engine_test::writeSkinTonePng(done, 300, 200);
  // This file starts with a JPEG signature but is cut short, so the run should mark it failed and
  // give it no thumbnail.
  std::ofstream(broken) << "\xFF\xD8\xFF\xE0 not a whole jpeg";
  engine_test::writeSkinTonePng(good, 320, 240);
  fs::create_directories(dir.file("Retouched"));
  // An output already present for done.png should make the run report it as already existing
  // rather than overwrite it.
  std::ofstream(batchOutputPath(done)) << "earlier output";

  int ready = -1, started = -1, finished = -1;
  bool sawRun = false, sawThumbnails = false, sawErrorToast = false;
  std::vector<BatchImage> list;
  Session session;
  session.input = [&](Editor&, GLFWwindow* window, int frame) {
    if (frame == 2) {
      const char* paths[] = {done.c_str(), broken.c_str(), good.c_str()};
      DropFilesOnWindow(window, 3, paths);
    }
    // The pointer moves to the button and presses on one frame in four until the run starts. With
    // ready = 10, presses land on frames 13, 17 and so on.
    if (ready >= 0 && started < 0) Click(StartButton(), (frame - ready) % 4 == 3);
  };
  session.check = [&](Editor& editor, int frame) {
    PhotoEngine& e = editor.engine;
    // Thumbnails are filled in by the batch thread, so they are read under the batch mutex.
    // Readiness also needs both PNGs to have thumbnails and the broken file to have none.
    if (ready < 0 && e.screenMode == kModeListReady && e.batch.endThread) {
      std::lock_guard<std::mutex> lock(e.batch.mutex);
      sawThumbnails = e.batch.images.size() == 3 && e.batch.images[0].thumbnail && e.batch.images[2].thumbnail &&
                      !e.batch.images[1].HasThumbnail();
      if (sawThumbnails) ready = frame;
    }
    if (ready >= 0 && frame == ready + 2) Screenshot("batch-strip");
    if (e.screenMode == kModeRunning) {
      if (started < 0) started = frame;
      sawRun |= e.busy && e.progressText.find(" of 3") != std::string::npos;
    }
    if (started >= 0 && finished < 0 && e.screenMode == kModeFinished) finished = frame;
    // Toasts are checked five frames after the run ends, then cleared so the later screenshot
    // shows the strip alone.
    if (finished >= 0 && frame == finished + 5) {
      sawErrorToast = ToastSays("broken.jpg: Failed to load image");
      ImGui::ClearAllNotifications();  // the picture shows the strip, not the toasts
    }
    if (finished >= 0 && frame == finished + 8) {
      Screenshot("batch-finished");
      std::lock_guard<std::mutex> lock(e.batch.mutex);
      // The list is copied before closing, because closing the window clears it.
      list = e.batch.images;  // closing the window clears the list
      e.windowResult = kWindowClosed;
    }
  };
  RunSession(*engine, session);

  EXPECT_TRUE(sawThumbnails);
  EXPECT_GE(started, 0) << "the start button did not start the run";
  EXPECT_TRUE(sawRun) << "the progress popup did not show the photo count";
  ASSERT_GE(finished, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].status, kBatchAlreadyExists);
  EXPECT_EQ(list[1].status, kBatchFailed);
  EXPECT_EQ(list[2].status, kBatchCompleted);
  EXPECT_TRUE(fs::exists(batchOutputPath(good)));
  EXPECT_TRUE(sawErrorToast);
}

TEST_F(BatchWindow, StripDeletesAnEntryAndClearListEmptiesIt) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.file("p" + std::to_string(i) + ".png"));
    engine_test::writeSkinTonePng(files.back(), 300, 200);
  }
  int ready = -1;
  size_t afterDelete = 0, afterClear = 99;
  ImVec2 deleteIcon, clearButton;
  Session session;
  session.input = [&](Editor&, GLFWwindow* window, int frame) {
    if (frame == 2) {
      const char* paths[] = {files[0].c_str(), files[1].c_str(), files[2].c_str()};
      DropFilesOnWindow(window, 3, paths);
    }
    // Timeline: frames ready..ready+3 move to the delete icon and press on ready+3, and the count
    // is read at ready+6. Then ready+8..ready+11 move to " Clear List " and press on ready+11, and
    // the count is read at ready+14.
    if (ready < 0) return;
    if (frame <= ready + 3)
      Click(deleteIcon, frame == ready + 3);
    else if (frame >= ready + 8 && frame <= ready + 11)
      Click(clearButton, frame == ready + 11);
  };
  session.check = [&](Editor& editor, int frame) {
    PhotoEngine& e = editor.engine;
    if (ready < 0 && e.screenMode == kModeListReady && e.batch.endThread && StripEntry(0)) {
      ImGuiWindow* entry = StripEntry(0);
      const ImGuiStyle& style = ImGui::GetStyle();
      // The delete icon sits 8 px inside the right edge and 10 px below the top of the first strip
      // entry.
      deleteIcon = ImVec2(entry->Pos.x + entry->Size.x - 8, entry->Pos.y + 10);
      const ImVec2 origin = ImGui::GetMainViewport()->WorkPos, size = ImGui::GetMainViewport()->WorkSize;
      // Strip height, for example: text height 13, CellPadding.y 2 and ScrollbarSize 14 give
      // floor(215) + 14 = 229 px. " Clear List " sits 48 px above the strip, plus its padding.
      const float stripHeight =
          std::floor(ImGui::CalcTextSize("Aj").y + 200 + style.CellPadding.y) + std::floor(style.ScrollbarSize);
      clearButton = ImVec2(origin.x + size.x - TextWidth(" Clear List ") / 2 - 2 * style.DisplayWindowPadding.x,
                           origin.y + size.y - stripHeight - 48 + 1.5f * style.FramePadding.y + 10);
      ready = frame;
    }
    if (ready >= 0 && frame == ready + 6) afterDelete = e.BatchCount();
    if (ready >= 0 && frame == ready + 14) {
      afterClear = e.BatchCount();
      e.windowResult = kWindowClosed;
    }
  };
  RunSession(*engine, session);
  EXPECT_EQ(afterDelete, 2u);
  EXPECT_EQ(afterClear, 0u);
  EXPECT_EQ(engine->screenMode, kModeSingleImage);
}

TEST_F(BatchWindow, SendPhotoPostsTheOpenPhotoAndThanks) {
  online_test::TestServer server("ok");
  // The submission goes to this test's server, which answers "ok", so the toast can be waited for
  // and the one connection counted.
  setToReg(engine->settingsGroup, "submitServer", server.url());
  ASSERT_TRUE(engine->LoadMainTextureFromFile(std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png"));
  bool opened = false, thanked = false;
  int openedAt = -1;
  Session session;
  session.input = [&](Editor& editor, GLFWwindow*, int frame) {
    if (frame < 3) return;  // the font exists from the first frame on
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 origin = ImGui::GetMainViewport()->WorkPos, size = ImGui::GetMainViewport()->WorkSize;
    const float r = TextWidth(editor.engine.notHappyCaption.c_str()) + 6 * style.ItemSpacing.x;
    const ImVec2 button(origin.x + size.x - r - TextWidth(" Save ") - TextWidth(" Save As ") - TextWidth(" Cancel ") -
                            style.DisplayWindowPadding.x + 20,
                        origin.y + size.y - style.DisplayWindowPadding.y - 8);
    // The " Not happy? " button is pressed on every fourth frame from frame 5 on, until the popup
    // is seen open.
    if (!opened && frame >= 5) Click(button, frame % 4 == 0);
    ImGuiWindow* popup = ImGui::FindWindowByName(editor.engine.notHappyCaption.c_str());
    // After the popup opens, the first press on " Send photo " waits until it has had four frames
    // to lay out. Presses then repeat every fourth frame until the thanks arrive. A single
    // connection at the end shows that repeated presses do not send twice.
    if (opened && popup && frame > openedAt + 4) {
      // " Send photo " sits left of "  Close  " at the bottom right of the window.
      const ImVec2 send(popup->Pos.x + popup->Size.x - style.WindowPadding.x - TextWidth("  Close  ") -
                            TextWidth(" Send photo ") / 2 - 3 * style.FramePadding.x - style.ItemSpacing.x,
                        popup->Pos.y + popup->Size.y - style.WindowPadding.y - 8);
      Click(send, frame % 4 == 0);
    }
  };
  session.check = [&](Editor& editor, int frame) {
    ImGuiWindow* popup = ImGui::FindWindowByName(editor.engine.notHappyCaption.c_str());
    if (popup && popup->Active && !opened) openedAt = frame;
    opened |= popup && popup->Active;
    if (opened && frame == openedAt + 3) Screenshot("submission-window");
    thanked |= ToastSays("Thank you!");
    // A cap of 400 frames closes the window well before the session limit, so a missing thanks
    // shows up as failed expectations.
    if (thanked || frame > 400) editor.engine.windowResult = kWindowClosed;
  };
  RunSession(*engine, session);
  EXPECT_TRUE(opened) << "the button did not open the window";
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(thanked);
  EXPECT_NE(server.request.find("Lumadermix Skin Mask MacOS"), std::string::npos);
}

}  // namespace
