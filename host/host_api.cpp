// The host-application functions: thin adapters over the skin-mask engine that convert
// buffers and paths, turn outcomes into result codes and write diagnostics to standard output.
// No exception crosses into the host: every entry catches what the engine may throw.
// Handles are checked against the engines alive in this process, so a null, foreign or
// already cleared handle gets the function's error result instead of a crash.
#include "host_api.h"

#include <sys/stat.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "metal_window.h"
#include "MemoryBudget.h"
#include "photo_creator.h"

namespace {

// Longest settings text taken; a text without its NUL within this many bytes is refused.
constexpr size_t kMaxJsonBytes = 1 << 20;

std::mutex registryMutex;
std::unordered_set<void*> liveEngines;

void registerEngine(void* handle) {
  std::lock_guard<std::mutex> lock(registryMutex);
  liveEngines.insert(handle);
}

// Takes the handle out of the registry; false when it was not a live engine.
bool unregisterEngine(void* handle) {
  std::lock_guard<std::mutex> lock(registryMutex);
  return liveEngines.erase(handle) == 1;
}

// The engine behind a live handle; null (with a message) for anything else.
PhotoCreator* engineOf(void* handle) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (liveEngines.count(handle) == 1) return static_cast<PhotoCreator*>(handle);
  std::printf("Invalid engine handle %p: not made by createInstance, or already cleared\n", handle);
  return nullptr;
}

// Wide path to the narrow form of the current locale; a character that has no form there
// becomes the byte 0xFF. In the "C" locale this is one byte per character.
std::string narrowPath(const wchar_t* wide) {
  std::string narrow;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (; wide && *wide; ++wide) {
    const size_t n = std::wcrtomb(bytes, *wide, &state);
    if (n == static_cast<size_t>(-1)) {
      narrow += '\xFF';
      state = std::mbstate_t{};
    } else {
      narrow.append(bytes, n);
    }
  }
  return narrow;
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
  struct stat first {}, second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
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
  for (const std::string& toast : engine.TakeKeptToasts()) std::printf("%s\n", toast.c_str());
  if (!engine.errorText.empty()) std::printf("%s\n", engine.errorText.c_str());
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
    std::printf("%s\n", tooLarge.c_str());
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
    std::printf("Error loading the image from buffer\n");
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
    std::printf("Exception while creating the engine: %s\n", failure.what());
  }
  delete engine;
  return nullptr;
}

extern "C" void clearInstance(void* handle) {
  if (!handle) return;
  if (!unregisterEngine(handle)) {
    engineOf(handle);  // says why nothing happens
    return;
  }
  delete static_cast<PhotoCreator*>(handle);
}

extern "C" int getPluginVersion(void) { return 1019; }

extern "C" int setSettingsFromJson(void* handle, const char* json) {
  PhotoCreator* engine = engineOf(handle);
  if (!engine || !json) return -1;
  const size_t length = strnlen(json, kMaxJsonBytes);
  if (length == kMaxJsonBytes) return -1;
  try {
    return engine->SetSettingsFromJson(std::string(json, length));
  } catch (const std::exception&) {
    return -1;
  }
}

extern "C" void getSettingsInJson(void* handle, char* buffer, int size) {
  if (!buffer || size < 1) return;
  std::memset(buffer, 0, static_cast<size_t>(size));
  PhotoCreator* engine = engineOf(handle);
  if (!engine) return;
  try {
    const std::string text = engine->GetSettingsInJson();
    std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(size - 1)));
  } catch (const std::exception&) {
    // Out of memory for a few bytes of text: the buffer stays an empty string.
  }
}

extern "C" void setIccProfile(void* handle, const void* data, int length) {
  PhotoCreator* engine = engineOf(handle);
  if (!engine) return;
  if (!data || length <= 0) {
    engine->imageHandler.SaveICC(nullptr, 0);
    return;
  }
  engine->imageHandler.SaveICC(data, static_cast<uint32_t>(length));
}

extern "C" int processImageFromMemory(void* handle, float* rgba, unsigned width, unsigned height,
                                      LumadermixProgress progress) {
  PhotoCreator* found = engineOf(handle);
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
    std::printf("Plugin returned null image\n");
    return 21;
  } catch (...) {
    std::printf("Exception during plug-in processing\n");
    return 20;
  }
}

extern "C" int showPluginWithImage(void* handle, const float* rgba, unsigned width, unsigned height) {
  PhotoCreator* found = engineOf(handle);
  if (!found) return 23;
  PhotoCreator& engine = *found;
  try {
    WindowToastsScope windowToasts(engine);
    const int loaded = loadHostImage(engine, rgba, width, height);
    if (loaded != 0) return loaded;
    InstallWindowShell();
    if (engine.Show(false, true) == kWindowApplied) {
      engine.ClearImageData();
      return 1;
    }
    return 24;
  } catch (...) {
    std::printf("Exception during plug-in editing\n");
    return 23;
  }
}

extern "C" int processImageFromFile(void* handle, const wchar_t* inputPath, const wchar_t* outputPath, int scale,
                                    bool flag, LumadermixProgress progress, float alpha1, float alpha2) {
  PhotoCreator* found = engineOf(handle);
  if (!found) return 20;
  PhotoCreator& engine = *found;
  try {
    const std::string input = narrowPath(inputPath);
    const std::string output = narrowPath(outputPath);
    FileModeScope fileMode(engine);
    startFresh(engine);
    if (!engine.LoadMainTextureFromFile(input)) {
      // The loader's reason (missing, not an image, larger than this machine's memory allows).
      const std::string& why = engine.imageHandler.GetLoadError();
      std::printf("Error loading the image %s%s%s\n", input.c_str(), why.empty() ? "" : ": ", why.c_str());
      return 3;
    }

    std::string outputFile;
    std::string folderToCreate = output;
    if (output.find('.') != std::string::npos) {
      outputFile = output;
      folderToCreate = lastSeparator(output) == std::string::npos ? std::string() : folderOf(output);
    }
    if (!folderToCreate.empty()) {
      if (!folderExists(folderToCreate)) {
        if (mkdir(folderToCreate.c_str(), 0777) == 0) {
          std::printf("Output path doesn't exists, creating output path %s\n", folderToCreate.c_str());
        } else {
          std::printf("Error creating output path %s\n", folderToCreate.c_str());
          return 4;
        }
      }
      if (outputFile.empty()) return 5;
    }
    if (outputFile.empty()) {
      const std::string newPath = folderOf(input) + "/Retouched";
      if (!folderExists(newPath) && mkdir(newPath.c_str(), 0777) != 0) {
        std::printf("Error creating newPath %s\n", newPath.c_str());
        return 4;
      }
      outputFile = newPath + "/" + retouchedName(input);
    }
    if (sameFile(outputFile, input)) {
      std::printf("The output file %s is the input file; the source is never overwritten\n", outputFile.c_str());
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
    std::printf("Exception during plug-in processing\n");
    return 20;
  }
}
