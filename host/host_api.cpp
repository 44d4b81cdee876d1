// The host-application functions: thin adapters over the skin-mask engine that convert
// buffers and paths, turn outcomes into result codes and write diagnostics to the engine log
// (standard output is the host's).
// No exception crosses into the host: every entry catches what the engine may throw.
// Handles are checked against the engines alive in this process, so a null, foreign or
// already cleared handle gets the function's error result instead of a crash.
#include "host_api.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "diagnostics.h"
#include "glfw_window.h"
#include "MemoryBudget.h"
#include "photo_creator.h"

namespace {

// Longest settings text taken; a text without its NUL within this many bytes is refused.
constexpr size_t kMaxJsonBytes = 1 << 20;

// Engines alive in this process, with the calls working on each. A host may stop a run by
// clearing its engine from another thread: clearInstance then tells the run to stop at its
// next tile and waits for every call to end before the engine goes.
struct EngineState {
  int calls = 0;
  bool clearing = false;
};
std::mutex registryMutex;
std::condition_variable callEnded;
std::unordered_map<void*, EngineState> liveEngines;

void registerEngine(void* handle) {
  std::lock_guard<std::mutex> lock(registryMutex);
  liveEngines[handle] = EngineState{};
}

void reportInvalidHandle(void* handle) {
  char text[96];
  std::snprintf(text, sizeof text, "Invalid engine handle %p: not made by createInstance, or already cleared", handle);
  reportDiagnostic(text);
}

// One call's hold on a live engine; get() is null (with a message) for anything else.
class EngineUse {
 public:
  explicit EngineUse(void* handle) : handle_(handle) {
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      const auto found = liveEngines.find(handle);
      if (found != liveEngines.end() && !found->second.clearing) {
        ++found->second.calls;
        engine_ = static_cast<PhotoCreator*>(handle);
        return;
      }
    }
    reportInvalidHandle(handle);
  }
  ~EngineUse() {
    if (!engine_) return;
    std::lock_guard<std::mutex> lock(registryMutex);
    --liveEngines[handle_].calls;
    callEnded.notify_all();
  }
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;
  PhotoCreator* get() const { return engine_; }

 private:
  void* handle_;
  PhotoCreator* engine_ = nullptr;
};

// Takes a live engine out of the registry once no call works on it; false when the handle is
// not a live engine (or another thread is clearing it).
bool unregisterEngine(void* handle) {
  std::unique_lock<std::mutex> lock(registryMutex);
  const auto found = liveEngines.find(handle);
  if (found == liveEngines.end() || found->second.clearing) return false;
  EngineState& state = found->second;
  state.clearing = true;
  auto* engine = static_cast<PhotoCreator*>(handle);
  // Repeated: a call that has only just begun sets its image's window code afresh.
  while (state.calls > 0) {
    engine->windowResult = kWindowCancelled;
    callEnded.wait_for(lock, std::chrono::milliseconds(20));
  }
  liveEngines.erase(handle);
  return true;
}

// False when the settings text sets "SkinType" to a number that names no skin type: the
// engine would make an empty mask of it and report success.
bool knownSkinTypeIfGiven(const std::string& text) {
  const nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object() || !settings.contains("SkinType")) return true;
  const nlohmann::json& value = settings["SkinType"];
  if (!value.is_number()) return true;  // the engine refuses other types itself
  const double type = value.get<double>();
  if (type >= 0 && type < static_cast<double>(std::size(skinItems)) && type == std::floor(type)) return true;
  reportDiagnostic("Settings refused: \"SkinType\" takes 0 (face), 1 (body), 2 (all) or 3 (separate)");
  return false;
}

// Wide path to UTF-8, the encoding of file names here whatever the host's locale: a
// conversion through the locale would turn every non-ASCII character into one and the same
// byte in the "C" locale. False for a character no file name can hold (a surrogate, a value
// beyond U+10FFFF).
bool utf8Path(const wchar_t* wide, std::string& narrow) {
  narrow.clear();
  for (; wide && *wide; ++wide) {
    const auto c = static_cast<uint32_t>(*wide);
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    if (c < 0x80) {
      narrow += static_cast<char>(c);
    } else if (c < 0x800) {
      narrow += static_cast<char>(0xC0 | (c >> 6));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      narrow += static_cast<char>(0xE0 | (c >> 12));
      narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      narrow += static_cast<char>(0xF0 | (c >> 18));
      narrow += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The folder part of a path; "." for a bare file name.
std::string folderOf(const std::string& path) {
  const size_t separator = lastSeparator(path);
  return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

bool folderExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// An output path names a file when its last part has an extension and is no folder already;
// a point in a folder above ("v1.2/masks") does not make it one.
bool namesFile(const std::string& path) {
  const size_t separator = lastSeparator(path);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (name.find('.') == std::string::npos || name == "." || name == "..") return false;
  struct stat info {};
  return !(stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

// "<stem>_retouched<.ext>" for the file name of path (the extension is the file name's own).
std::string retouchedName(const std::string& path) {
  const size_t separator = lastSeparator(path);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_retouched";
  return name.substr(0, dot) + "_retouched" + name.substr(dot);
}

// Prints what the engine reported, for the host's log: its own messages, never another
// engine's.
void printEngineMessages(PhotoEngine& engine) {
  for (const Problem& problem : engine.TakeProblems()) reportDiagnostic(problem.line());
}

// The editor shows the engine's toasts while it is open; otherwise the engine keeps them.
class WindowToastsScope {
 public:
  explicit WindowToastsScope(PhotoEngine& engine) : engine_(engine) { engine.diagnostics.keepToasts = false; }
  ~WindowToastsScope() { engine_.diagnostics.keepToasts = true; }

 private:
  PhotoEngine& engine_;
};

// The engine input: RGB of every pixel plus 3 spare floats; empty on a zero or oversized
// dimension or when memory runs out.
owned_image<float> copyRgb(const float* rgba, unsigned width, unsigned height) {
  if (!rgba || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) return {};
  // Refused up front: masking an image larger than the memory would run until it is exhausted.
  const std::string tooLarge = imageio::photoTooLargeMessage(width, height, 4 * sizeof(float));
  if (!tooLarge.empty()) {
    reportDiagnostic(tooLarge);
    return {};
  }
  const size_t pixels = static_cast<size_t>(width) * height;
  owned_image<float> owned;
  if (!owned.allocate(static_cast<int>(width), static_cast<int>(height), 3)) return {};
  float* rgb = owned.data();
  for (size_t p = 0; p < pixels; ++p) {
    rgb[p * 3 + 0] = rgba[p * 4 + 0];
    rgb[p * 3 + 1] = rgba[p * 4 + 1];
    rgb[p * 3 + 2] = rgba[p * 4 + 2];
  }
  rgb[pixels * 3] = rgb[pixels * 3 + 1] = rgb[pixels * 3 + 2] = 0.0f;
  return owned;
}

// A closed or applied editor leaves its window result code behind, and any code but 0 and 6
// stops the network at its first tile: each new image starts with an open code.
void startFresh(PhotoEngine& engine) { engine.windowResult = kWindowOpen; }

// Loads the host's image into a cleared engine: 0, or the result codes 1 and 2.
int loadHostImage(PhotoCreator& engine, const float* rgba, unsigned width, unsigned height) {
  owned_image<float> rgb = copyRgb(rgba, width, height);
  if (!rgb.data()) return 1;
  engine.ClearImageData();
  startFresh(engine);
  if (!engine.LoadTexture(rgb.release().data, static_cast<int>(width), static_cast<int>(height), 3)) {
    reportDiagnostic("Error loading the image from buffer");
    return 2;
  }
  return 0;
}

// processImageFromFile works on files, so the engine runs in file mode for that call.
class FileModeScope {
 public:
  explicit FileModeScope(PhotoEngine& engine) : engine_(engine), previous_(engine.standalone) {
    engine.standalone = true;
  }
  ~FileModeScope() { engine_.standalone = previous_; }

 private:
  PhotoEngine& engine_;
  bool previous_;
};

}  // namespace

extern "C" void* createInstance(void) {
  PhotoCreator* engine = nullptr;
  try {
    engine = new PhotoCreator(false);
    *engine->portraitChoicePtr = 0;  // the automatic portrait scale until the host's settings choose
    // Engines of one host may work at once on several threads: each keeps its own messages.
    engine->diagnostics.keepToasts = true;
    engine->InitAILayers(OpenCL);
    if (engine->LoadModelSystem(OpenCL) && engine->LoadModel(OpenCL, false)) {
      registerEngine(engine);
      return engine;
    }
    printEngineMessages(*engine);
  } catch (const std::exception& failure) {
    reportDiagnostic(std::string("Exception while creating the engine: ") + failure.what());
  }
  delete engine;
  return nullptr;
}

extern "C" void clearInstance(void* handle) {
  if (!handle) return;
  if (!unregisterEngine(handle)) {
    reportInvalidHandle(handle);
    return;
  }
  delete static_cast<PhotoCreator*>(handle);
}

extern "C" int getPluginVersion(void) { return 1019; }

extern "C" int setSettingsFromJson(void* handle, const char* json) {
  EngineUse use(handle);
  PhotoCreator* engine = use.get();
  if (!engine || !json) return -1;
  const size_t length = strnlen(json, kMaxJsonBytes);
  if (length == kMaxJsonBytes) return -1;
  try {
    const std::string text(json, length);
    if (!knownSkinTypeIfGiven(text)) return -1;
    return engine->SetSettingsFromJson(text);
  } catch (const std::exception&) {
    return -1;
  }
}

extern "C" void getSettingsInJson(void* handle, char* buffer, int size) {
  if (!buffer || size < 1) return;
  std::memset(buffer, 0, static_cast<size_t>(size));
  EngineUse use(handle);
  PhotoCreator* engine = use.get();
  if (!engine) return;
  try {
    const std::string text = engine->GetSettingsInJson();
    std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(size - 1)));
  } catch (const std::exception&) {
    // Out of memory for a few bytes of text: the buffer stays an empty string.
  }
}

extern "C" void setIccProfile(void* handle, const void* data, int length) {
  EngineUse use(handle);
  PhotoCreator* engine = use.get();
  if (!engine) return;
  if (!data || length <= 0) {
    engine->imageHandler.SaveICC(nullptr, 0);
    return;
  }
  engine->imageHandler.SaveICC(data, static_cast<uint32_t>(length));
}

extern "C" int processImageFromMemory(void* handle, float* rgba, unsigned width, unsigned height,
                                      LumadermixProgress progress) {
  EngineUse use(handle);
  PhotoCreator* found = use.get();
  if (!found) return 20;
  PhotoCreator& engine = *found;
  if (!rgba || width == 0 || height == 0) return 1;
  try {
    const int loaded = loadHostImage(engine, rgba, width, height);
    if (loaded != 0) return loaded;
    float* out = nullptr;
    engine.GetOutputImage(out, progress, true);
    const std::unique_ptr<float[]> result(out);
    if (result) {
      std::memcpy(rgba, result.get(), static_cast<size_t>(width) * height * 4 * sizeof(float));
      engine.ClearImageData();
      return 0;
    }
    engine.ClearImageData();
    reportDiagnostic("Plugin returned null image");
    return 21;
  } catch (...) {
    reportDiagnostic("Exception during plug-in processing");
    return 20;
  }
}

extern "C" int showPluginWithImage(void* handle, const float* rgba, unsigned width, unsigned height) {
  EngineUse use(handle);
  PhotoCreator* found = use.get();
  if (!found) return 23;
  PhotoCreator& engine = *found;
  try {
    WindowToastsScope windowToasts(engine);
    const int loaded = loadHostImage(engine, rgba, width, height);
    if (loaded != 0) return loaded;
    InstallWindowShell();
    const int outcome = engine.Show(false, true);
    if (outcome == kWindowApplied) {
      engine.ClearImageData();
      return 1;
    }
    // A window that never opened (no display, no OpenGL) is a failure, not the user's "close".
    if (outcome == kWindowFailed) {
      reportDiagnostic("The editor could not be shown: no display or no OpenGL 3.3");
      return 23;
    }
    return 24;
  } catch (...) {
    reportDiagnostic("Exception during plug-in editing");
    return 23;
  }
}

extern "C" int processImageFromFile(void* handle, const wchar_t* inputPath, const wchar_t* outputPath, int scale,
                                    bool flag, LumadermixProgress progress, float alpha1, float alpha2) {
  EngineUse use(handle);
  PhotoCreator* found = use.get();
  if (!found) return 20;
  PhotoCreator& engine = *found;
  try {
    std::string input, output;
    if (!utf8Path(inputPath, input)) {
      reportDiagnostic("Error loading the image: the input path holds a character no file name can have");
      return 3;
    }
    if (!utf8Path(outputPath, output)) {
      reportDiagnostic("Error creating output path: the output path holds a character no file name can have");
      return 4;
    }
    FileModeScope fileMode(engine);
    startFresh(engine);
    if (!engine.LoadMainTextureFromFile(input)) {
      // The loader's reason (missing, not an image, larger than this machine's memory allows).
      const std::string& why = engine.imageHandler.GetLoadError();
      reportDiagnostic("Error loading the image " + input + (why.empty() ? "" : ": ") + why);
      return 3;
    }

    std::string outputFile;
    std::string folderToCreate = output;
    if (namesFile(output)) {
      outputFile = output;
      folderToCreate = lastSeparator(output) == std::string::npos ? std::string() : folderOf(output);
    }
    if (!folderToCreate.empty()) {
      if (!folderExists(folderToCreate)) {
        if (mkdir(folderToCreate.c_str(), 0777) == 0) {
          reportDiagnostic("Output path doesn't exists, creating output path " + folderToCreate);
        } else {
          reportDiagnostic("Error creating output path " + folderToCreate);
          return 4;
        }
      }
      if (outputFile.empty()) return 5;
    }
    if (outputFile.empty()) {
      const std::string newPath = folderOf(input) + "/Retouched";
      if (!folderExists(newPath) && mkdir(newPath.c_str(), 0777) != 0) {
        reportDiagnostic("Error creating newPath " + newPath);
        return 4;
      }
      outputFile = newPath + "/" + retouchedName(input);
    }
    if (sameFile(outputFile, input)) {
      reportDiagnostic("The output file " + outputFile + " is the input file; the source is never overwritten");
      return 4;
    }

    *engine.portraitChoicePtr = scale;
    engine.SetAlpha(alpha1);
    engine.SetSecondAlpha(alpha2);
    (void)flag;  // the host's save option; this engine writes every file the same way
    if (engine.PredictSkin(progress) && engine.WriteResult(outputFile, true)) return 0;
    printEngineMessages(engine);
    return 6;
  } catch (...) {
    reportDiagnostic("Exception during plug-in processing");
    return 20;
  }
}
