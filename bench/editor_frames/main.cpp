// editor_frames [PHOTO]: the editor's frame times with a large photo (default: the sample photo
// enlarged to 6000 × 4000, 24 megapixels). Prints the time from opening the photo to the first
// mask shown, the frames while the network runs (count, median, 95th percentile, longest), the
// process's share of a core over 3 s of the window idling with the mask shown, and 300 frames
// while the view zooms and pans. The first session feeds no input, so the window waits for
// events as it does for a user. Run it in an X server.
#include <FreeImage.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "editor.h"
#include "glfw_window.h"
#include "photo_creator.h"
#include "window_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeLargePhoto(const std::string& sample) {
  const std::string path = (std::filesystem::temp_directory_path() / "editor-frames-24mp.jpg").string();
  FIBITMAP* small = FreeImage_Load(FIF_PNG, sample.c_str());
  if (!small) return "";
  FIBITMAP* large = FreeImage_Rescale(small, 6000, 4000, FILTER_BILINEAR);
  FreeImage_Unload(small);
  const bool saved = large && FreeImage_Save(FIF_JPEG, large, path.c_str(), 90);
  if (large) FreeImage_Unload(large);
  return saved ? path : "";
}

void Report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no frames\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.95))];
  std::printf("%s: %zu frames, median %.1f ms, p95 %.1f ms, longest %.1f ms, over 100 ms: %ld\n", what, ms.size(),
              median, p95, ms.back(),
              static_cast<long>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 100; })));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sample =
      std::string(std::getenv("LM_SOURCE_DIR") ? std::getenv("LM_SOURCE_DIR") : ".") + "/samples/portrait.png";
  FreeImage_Initialise(FALSE);
  const std::string photo = argc > 1 ? argv[1] : MakeLargePhoto(sample);
  if (photo.empty()) {
    std::fprintf(stderr, "no photo to measure with\n");
    return 1;
  }
  InstallWindowShell();
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  if (!engine.LoadModelSystem(OpenCL) || !engine.LoadModel(OpenCL, false)) return 1;

  const Clock::time_point opened = Clock::now();
  if (!engine.LoadMainTextureFromFile(photo)) return 1;
  std::printf("photo %s: %d x %d, loaded in %.2f s\n", photo.c_str(), engine.imageHandler.image.width,
              engine.imageHandler.image.height, std::chrono::duration<double>(Clock::now() - opened).count());

  std::vector<double> whileRunning, shown;
  const auto maskShown = [&] {
    return !engine.busy && engine.networkResultValid && engine.runningCount == 0 &&
           engine.ViewTexture(false) != engine.ViewTexture(true);
  };
  // Session 1, no input: the frames while the network runs, the first mask, then 3 s idle.
  std::atomic<bool> firstShown{false};
  FrameProbe waiting;
  waiting.frameDone = [&](Editor&, int frame, double seconds) {
    if (firstShown) return;
    if (seconds > 0.25) std::printf("frame %d took %.0f ms (network running)\n", frame, seconds * 1000);
    whileRunning.push_back(seconds * 1000);
    if (maskShown()) {
      firstShown = true;
      std::printf("first mask shown %.2f s after opening the photo\n",
                  std::chrono::duration<double>(Clock::now() - opened).count());
    }
  };
  SetFrameProbe(waiting);
  std::thread idle([&] {
    while (!firstShown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cpu = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return t.tv_sec + t.tv_nsec * 1e-9;
    };
    const double before = cpu();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("idle window with the mask shown: %.1f %% of a core over 3 s\n",
                100 * (cpu() - before) / std::chrono::duration<double>(Clock::now() - start).count());
    engine.windowResult = kWindowClosed;
    WakeWindow();
  });
  engine.Show(false, true);
  idle.join();

  // Session 2: with the mask shown, zoom in and out around the middle and pan with the middle
  // button (the window opens again and computes the mask again first).
  engine.windowResult = kWindowOpen;
  int shownAt = -1;
  FrameProbe probe;
  probe.beforeGuiFrame = [&](Editor& editor, GLFWwindow*, int frame) {
    if (shownAt < 0) return;
    ImGuiIO& io = ImGui::GetIO();
    const int t = frame - shownAt;
    io.MousePos = ImVec2(editor.imageOrigin.x + 400 + (t % 100), editor.imageOrigin.y + 300);
    if (t % 100 == 1) io.MouseWheel = (t / 100) % 2 ? -30.0f : 30.0f;
    io.MouseDown[2] = t % 100 > 60;
  };
  probe.frameDone = [&](Editor&, int frame, double seconds) {
    if (shownAt < 0) {
      if (maskShown()) shownAt = frame;
      return;
    }
    shown.push_back(seconds * 1000);
    if (shown.size() == 300) engine.windowResult = kWindowClosed;
  };
  SetFrameProbe(probe);
  engine.Show(false, true);
  SetFrameProbe({});
  Report("frames while the network runs", whileRunning);
  Report("frames with the mask shown (zoom and pan)", shown);
  return 0;
}
