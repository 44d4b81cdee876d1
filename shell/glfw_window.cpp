// The editor window and its frame loop.
//
// Sections:
//   1. Installation and test probe
//   2. Opening: GLFW, GL context, ImGui backends, resources
//   3. One frame, in order: pending releases, colour profile, new frame, GUI, draw, present,
//      close, deferred actions
//   3b. Waiting for input while nothing moves
//   4. Input the GUI does not take itself: dropped files, resize, close button, GPU menu
#include "glfw_window.h"
#include "diagnostics.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cursors.h"
#include "editor.h"
#include "notifications.h"
#include "photo_engine.h"
#include "settings.h"
#include "textures.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 1. Installation and test probe
// ---------------------------------------------------------------------------------------------

FrameProbe probe;

bool RunWindow(PhotoEngine& engine, bool modal) {
  PhotoEngine* pointer = &engine;
  StartMetalWindow(reinterpret_cast<void**>(&pointer), modal);
  return true;
}

// The device handle only says "a window is open"; GL needs no device object.
int deviceMark = 0;

// State of the open window, reached from GLFW's callbacks.
struct OpenWindow {
  PhotoEngine* engine = nullptr;
  Editor* editor = nullptr;
  std::vector<std::string> drops;
};

OpenWindow& windowState(GLFWwindow* window) { return *static_cast<OpenWindow*>(glfwGetWindowUserPointer(window)); }

void OnDrop(GLFWwindow* window, int count, const char** paths) {
  for (int i = 0; i < count; ++i) windowState(window).drops.emplace_back(paths[i]);
}

// A resize drag ends outside the view: no button stays held in the GUI.
void OnResize(GLFWwindow*, int, int) {
  ImGuiIO& io = ImGui::GetIO();
  for (bool& down : io.MouseDown) down = false;
}

void OnGlfwError(int code, const char* text) { reportDiagnostic("GLFW error " + std::to_string(code) + ": " + text); }

// Wakes from any thread, but only while GLFW is up: the flag is cleared under the lock before
// GLFW is terminated.
std::mutex wakeMutex;
bool wakeable = false;

void Wake() {
  std::lock_guard<std::mutex> lock(wakeMutex);
  if (wakeable) glfwPostEmptyEvent();
}

void SetWakeable(bool on) {
  std::lock_guard<std::mutex> lock(wakeMutex);
  wakeable = on;
}

}  // namespace

void InstallWindowShell() {
  WindowShell shell;
  shell.runWindow = RunWindow;
  shell.createTexture = Metal_CreateTextureFromBytes;
  shell.createImageTexture = shell_textures::CreateImageTexture;
  shell.releaseTexture = Metal_ReleaseTexture;
  shell.setCursor = SetCursorMac;
  shell.wake = Wake;
  SetWindowShell(shell);
}

void SetFrameProbe(FrameProbe newProbe) { probe = std::move(newProbe); }

void DropFilesOnWindow(GLFWwindow* window, int count, const char** paths) { OnDrop(window, count, paths); }

namespace {

// ---------------------------------------------------------------------------------------------
// 4. Dropped files and the GPU menu
// ---------------------------------------------------------------------------------------------

void HandleDrops(OpenWindow& state) {
  std::vector<std::string> paths;
  paths.swap(state.drops);
  PhotoEngine& engine = *state.engine;
  // A host hands over its own image; a drop would replace it.
  if (paths.empty() || !engine.IsDragDropEnabled() || !engine.standalone) return;
  std::error_code ec;
  // A single photo opens; a folder, like several files, goes to the batch list.
  if (paths.size() == 1 && engine.screenMode == kModeSingleImage && !std::filesystem::is_directory(paths[0], ec)) {
    state.editor->OpenPhoto(paths[0]);
    return;
  }
  for (const std::string& path : paths) AddImageToListFiles(*state.editor, path);
  LoadBatching(*state.editor);
}

void GpuMenu(PhotoEngine& engine) {
  if (!ImGui::BeginMainMenuBar()) return;
  if (ImGui::BeginMenu("GPU")) {
    const int device = getFromRegInt(engine.settingsGroup, "ailayersFlags", 0);
    for (int index = 0; index < 3; ++index) {
      const std::string label = "Use GPU " + std::to_string(index);
      if (ImGui::MenuItem(label.c_str(), nullptr, device == index)) engine.switchGPU(index);
    }
    const bool disabled = getFromRegInt(engine.settingsGroup, "DISABLE_GPU", 0) != 0;
    if (ImGui::MenuItem("Disable GPU", nullptr, disabled)) engine.disableGPU(-1);
    ImGui::Separator();
    ImGui::MenuItem("Check version");
    ImGui::EndMenu();
  }
  ImGui::EndMainMenuBar();
}

// ---------------------------------------------------------------------------------------------
// 3. One frame
// ---------------------------------------------------------------------------------------------

// False when the editor has closed.
bool Frame(GLFWwindow* window, OpenWindow& state, int frame) {
  PhotoEngine& engine = *state.engine;
  Editor& editor = *state.editor;
  engine.ReleasePendingTextures();
  shell_textures::FreeReleased();
  if (engine.IsICCChanged()) {
    // The profile travels with each photo texture; reading it here clears the flag.
    uint8_t* icc = nullptr;
    uint32_t length = 0;
    engine.imageHandler.GetICC(&icc, &length);
    std::unique_ptr<uint8_t[]> released(icc);
  }

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  if (probe.beforeGuiFrame) probe.beforeGuiFrame(editor, window, frame);
  ImGui::NewFrame();
  GpuMenu(engine);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const bool open = editor.LoadWindow(static_cast<int>(viewport->WorkSize.x), static_cast<int>(viewport->WorkSize.y));
  ImGui::Render();

  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  shell_textures::Upload();
  shell_textures::Translate(ImGui::GetDrawData());
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (probe.afterRender) probe.afterRender(editor, frame);
  glfwSwapBuffers(window);
  return open;
}

// ---------------------------------------------------------------------------------------------
// 3b. Waiting: the window draws while something moves and otherwise sleeps until input or an
//     engine event (progress, a finished mask, a texture made on another thread) wakes it.
// ---------------------------------------------------------------------------------------------

constexpr double kForever = -1.0;

// Seconds until a toast next changes its look (fading in or out, or leaving); 0 while one fades.
double NextToastChange() {
  double next = kForever;
  const auto now = std::chrono::steady_clock::now();
  for (const ImGuiToast& toast : ImGui::notifications) {
    const double elapsed = std::chrono::duration<double, std::milli>(now - toast.creationTime).count();
    const double holdEnds = toast.dismissTime + 150.0;
    if (elapsed < 151.0 || elapsed > holdEnds) return 0.0;
    const double until = (holdEnds - elapsed) / 1000.0;
    if (next < 0 || until < next) next = until;
  }
  return next;
}

bool InputHeld() {
  const ImGuiIO& io = ImGui::GetIO();
  for (bool down : io.MouseDown)
    if (down) return true;
  for (bool down : io.KeysDown)
    if (down) return true;
  return false;
}

// How long the loop may wait for events before the next frame: 0 while something moves (a
// zoom, a held key or button, a save's steps, an apply waiting, a fading toast), a tenth of
// a second while the network or a batch run works (their events wake it sooner), until the
// next toast change, or for ever.
double WaitBudget(const Editor& editor, const PhotoEngine& engine) {
  if (probe.beforeGuiFrame) return 0.0;  // a test feeds input to every frame
  if (editor.zoom != editor.zoomTarget || InputHeld() || engine.saving ||
      engine.windowResult == kWindowApplyRequested || editor.deferredAction != kNoAction || !editor.pathToOpen.empty())
    return 0.0;
  const double toast = NextToastChange();
  if (toast == 0.0) return 0.0;
  const bool working = engine.busy || engine.runningCount > 0 || engine.screenMode == kModeRunning;
  if (working) return toast < 0 ? 0.1 : std::min(toast, 0.1);
  return toast;
}

// ImGui settles over a few frames after an input (hover, popups opening, focus).
constexpr int kSettleFrames = 3;

void WaitForEvents(double budget) {
  if (budget < 0)
    glfwWaitEvents();
  else if (budget > 0)
    glfwWaitEventsTimeout(budget);
  else
    glfwPollEvents();
}

void CloseGui(GLFWwindow* window, PhotoEngine& engine) {
  engine.StopNetProcessing();
  SetWakeable(false);
  shell_textures::FreeAll();
  engine.ForgetTextures();
  shell_cursors::Close();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 2. Opening and the loop
// ---------------------------------------------------------------------------------------------

void StartMetalWindow(void** enginePointer, bool) {
  PhotoEngine& engine = **reinterpret_cast<PhotoEngine**>(enginePointer);
  glfwSetErrorCallback(OnGlfwError);
  if (!glfwInit()) {
    reportDiagnostic("The editor window cannot open: no display");
    engine.windowResult = kWindowFailed;  // the caller must not take this for the user's close
    return;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(1280, 860, engine.GetTitle().c_str(), nullptr, nullptr);
  if (!window) {
    reportDiagnostic("The editor window cannot open: no OpenGL 3.3 context");
    engine.windowResult = kWindowFailed;
    glfwTerminate();
    return;
  }
  glfwSetWindowSizeLimits(window, 900, 600, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  Editor editor(engine);
  OpenWindow state{&engine, &editor, {}};
  glfwSetWindowUserPointer(window, &state);
  glfwSetDropCallback(window, OnDrop);
  glfwSetWindowSizeCallback(window, OnResize);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  engine.gpuDevice = &deviceMark;
  shell_cursors::Open(window);
  editor.PrepareResources();
  engine.PrepareImage();

  std::string title = engine.GetTitle();
  // Frames are paced at 60 per second even where the swap does not wait for the display.
  constexpr auto kFrame = std::chrono::microseconds(16667);
  SetWakeable(true);
  int settle = kSettleFrames;
  for (int frame = 0;; ++frame) {
    if (settle > 0) {
      --settle;
      glfwPollEvents();
    } else {
      WaitForEvents(WaitBudget(editor, engine));
      settle = kSettleFrames - 1;
    }
    const auto start = std::chrono::steady_clock::now();
    HandleDrops(state);
    if (glfwWindowShouldClose(window)) {
      engine.Close();
      break;
    }
    const bool open = Frame(window, state, frame);
    if (probe.frameDone)
      probe.frameDone(editor, frame, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!open) break;
    editor.PostWindowRender();
    if (engine.GetTitle() != title) {
      title = engine.GetTitle();
      glfwSetWindowTitle(window, title.c_str());
    }
    if (WaitBudget(editor, engine) == 0.0) settle = kSettleFrames;
    std::this_thread::sleep_until(start + kFrame);
  }
  CloseGui(window, engine);
  // A frame that closes the editor still runs its deferred action; it needs no GUI.
  editor.PostWindowRender();
}
