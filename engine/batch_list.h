// The batch list of the standalone editor: its entries, the output naming of a run, and the
// shared state between the window thread, the thumbnail loader thread and the thread of the run.
//
// Threads: the window thread appends, deletes and draws entries; the loader thread writes
// thumbnail pixels and sizes; the run thread writes statuses and errors. Every access to the
// list goes through BatchState::mutex. Thumbnail textures are made and released on the window
// thread only (from the pixels the loader left in the entry), since the GL context lives there.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Entry statuses.
enum BatchStatus : int32_t {
  kBatchNotProcessed = 0,
  kBatchAlreadyExists = 3,  // the output file existed; it is never overwritten
  kBatchCompleted = 4,
  kBatchFailed = 5,  // the photo could not be read or written; `error` says why
};

// Which screen the window shows: the single image, or the list before, during or after its run.
enum ScreenMode : int32_t {
  kModeSingleImage = 0,
  kModeListReady = 2,
  kModeRunning = 3,
  kModePaused = 4,
  kModeFinished = 6,
};

struct BatchImage {
  std::string path;               // full path, unique in the list
  std::string name;               // text after the last "/" or "\"
  void* thumbnail = nullptr;      // texture handle, made by the window thread
  int32_t width = 0, height = 0;  // thumbnail size, at most 200 high
  int32_t status = kBatchNotProcessed;
  std::string error;  // why its thumbnail or its run failed
  // The loader's RGBA 8-bit thumbnail, waiting to become a texture; emptied once it is one.
  std::vector<uint8_t> pixels;
  bool thumbnailTried = false;  // the loader has had one go at it since it was (re)queued

  bool HasThumbnail() const { return thumbnail != nullptr || !pixels.empty(); }
};

constexpr float kThumbnailHeight = 200.0f;

// The name after the last "/" or "\", or the whole path.
std::string batchFileName(const std::string& path);

// The output file type can carry the mask as alpha (.png, .tif, .tiff in any letter case).
bool outputHoldsAlpha(const std::string& path);

// Output of a run for one input: <input folder>/Retouched/<stem>_retouched<ext>, where <ext>
// is the input's own extension when its format can carry the mask as alpha (PNG, TIFF) and
// ".png" otherwise (a JPEG or BMP output would lose the mask).
std::string batchOutputPath(const std::string& input);

// The outputs of a whole list, in its order: batchOutputPath, or in `folder` when one is
// given. Inputs that would share an output (a.jpg, a.png and a.bmp all give a_retouched.png)
// keep their extension in the name (a_jpg_retouched.png); any still shared (the same name
// from two folders into one output folder) are numbered in list order (a_jpg_retouched_2.png).
// The same list always gives the same names, so an earlier run's output is found again.
std::vector<std::string> batchOutputPaths(const std::vector<std::string>& inputs, const std::string& folder);

// Float RGBA (0..1) to 8-bit RGBA, truncating and clamping as the saver does.
std::vector<uint8_t> thumbnailBytes(const float* rgba, int width, int height);

// Adds every image file found under a dropped folder (recursively, sorted by path, skipping
// "Retouched" folders of earlier runs); a plain file is returned as it is.
std::vector<std::string> expandDroppedPaths(const std::vector<std::string>& paths);

// A loader or run problem for the window to show; path is the photo's (empty: the whole run).
struct BatchMessage {
  std::string path;
  std::string text;
};

struct BatchProgress {
  float fraction = 0.0f;
  int done = 0, total = 0;
  std::string statusText;
};

using ThumbnailReleaser = void (*)(void* texture);

// What the window has told the user about the list's problem photos (window thread only):
// the latest message per photo, in the order they first came.
struct BatchReport {
  std::map<std::string, std::string> problems;
  std::vector<std::string> order;
};

struct BatchState {
  std::mutex mutex;  // guards images, messages, statusText, runDone/runTotal, outputFolder, summary
  std::vector<BatchImage> images;
  std::vector<BatchMessage> messages;  // loader and run errors, turned into toasts by the window
  std::string statusText;              // "Photo 3 of 20: name.jpg"
  int runDone = 0, runTotal = 0;
  std::string outputFolder;            // where a run writes; empty: Retouched beside each photo
  std::string summary;                 // the counts of a run that has just finished, for a toast
  std::atomic<bool> overwrite{false};  // a run replaces existing outputs instead of skipping them
  BatchReport report;

  std::atomic<bool> more{false};
  std::atomic<bool> endThread{true};
  std::atomic<bool> cancelLoader{false};  // ClearBatching: stop making thumbnails
  std::atomic<bool> pauseRequested{false};
  std::atomic<float> runProgress{0.0f};  // 0..1 over the whole run
  std::thread loader;
  std::thread run;
};
