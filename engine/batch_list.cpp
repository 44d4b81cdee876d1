// The batch list: names, output paths, dropped folders, and the list operations of the engine
// with the thumbnail loader thread.
//
// Sections:
//   1. Names, output paths, dropped folders, thumbnail bytes
//   2. List operations (window thread)
//   3. The thumbnail loader thread
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include "photo_engine.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// 1. Names, output paths, dropped folders, thumbnail bytes
// ---------------------------------------------------------------------------------------------

namespace {

// Returns the extension with its dot, lower-cased byte by byte, so "Photo.JPG" gives ".jpg"; a
// name without an extension gives an empty string. The cast to unsigned char keeps std::tolower
// defined for bytes above 127.
std::string lowerExtension(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Only these six extensions, in any letter case, make a file part of an expanded folder.
bool isImageFile(const fs::path& path) {
  static const char* const kExtensions[] = {".bmp", ".png", ".tif", ".jpg", ".jpeg", ".tiff"};
  const std::string extension = lowerExtension(path.string());
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* known) { return extension == known; });
}

}  // namespace

std::string batchFileName(const std::string& path) {
  // Both separators count on every platform, so "C:\a/b.png" gives "b.png".
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool outputHoldsAlpha(const std::string& path) {
  const std::string extension = lowerExtension(path);
  return extension == ".png" || extension == ".tif" || extension == ".tiff";
}

std::string batchOutputPath(const std::string& input) {
  const fs::path source(input);
  // source.extension() keeps the input's letter case, so a.TIF gives a_retouched.TIF while a.JPG
  // gives a_retouched.png.
  const std::string outputExtension = outputHoldsAlpha(input) ? source.extension().string() : std::string(".png");
  // For example, /x/a.jpg gives /x/Retouched/a_retouched.png.
  return (source.parent_path() / "Retouched" / (source.stem().string() + "_retouched" + outputExtension)).string();
}

std::vector<std::string> batchOutputPaths(const std::vector<std::string>& inputs, const std::string& folder) {
  // With an output folder, only the file name of the default output is kept, so the Retouched
  // subfolder is dropped.
  const auto relocated = [&folder](const std::string& path) {
    return folder.empty() ? path : (fs::path(folder) / fs::path(path).filename()).string();
  };
  std::vector<std::string> outputs;
  std::map<std::string, int> shared;
  // emplace_back returns the new element, so each output is stored and counted in one step; shared
  // ends up holding each output's number of inputs.
  for (const std::string& input : inputs) ++shared[outputs.emplace_back(relocated(batchOutputPath(input)))];
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An output claimed by a single input keeps its plain name.
    if (shared.at(outputs[i]) < 2) continue;
    const fs::path output(outputs[i]), source(inputs[i]);
    const std::string extension = source.extension().string();
    // The input's extension without its dot, in its own case: a.JPG gives the tag "_JPG", and an
    // input without an extension gets no tag.
    const std::string tag = extension.empty() ? std::string() : "_" + extension.substr(1);
    // The output's extension is kept, so a.jpg and a.bmp become a_jpg_retouched.png and
    // a_bmp_retouched.png.
    outputs[i] =
        (output.parent_path() / (source.stem().string() + tag + "_retouched" + output.extension().string())).string();
  }
  // Names still shared after tagging are numbered by order of appearance: the first keeps its
  // name, the second gets _2 before the extension, the third gets _3.
  std::map<std::string, int> seen;
  for (std::string& output : outputs) {
    const int n = ++seen[output];
    if (n == 1) continue;
    const fs::path path(output);
    output =
        (path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string())).string();
  }
  return outputs;
}

std::vector<uint8_t> thumbnailBytes(const float* rgba, int width, int height) {
  // The product is taken in size_t so that large images cannot overflow int.
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    const float scaled = rgba[i] * 255.0f;
    // NaN fails the first test and becomes 0. For example, 0.5 scales to 127.5 and truncates to
    // 127, while 1.2 clamps to 255.
    bytes[i] = !(scaled >= 0.0f) ? 0 : scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
  }
  return bytes;
}

std::vector<std::string> expandDroppedPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // is_directory also reports false on an error, so a missing or unreadable path is passed on as
    // a file for the loader to report.
    if (!fs::is_directory(path, ec)) {
      files.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    // An error opening the folder leaves ec set, and the loop below then adds nothing from it.
    fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied, ec);
    // The walk stops at its first error; files found up to then are still added.
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
      // A folder named Retouched is skipped with its whole subtree, so outputs of earlier runs are
      // not queued again.
      if (walk->is_directory(ec) && walk->path().filename() == "Retouched") {
        walk.disable_recursion_pending();
        continue;
      }
      if (walk->is_regular_file(ec) && isImageFile(walk->path())) found.push_back(walk->path().string());
    }
    // Sorting is per dropped folder, so separate dropped paths keep the order in which they were
    // dropped.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// 2. List operations (window thread)
// ---------------------------------------------------------------------------------------------

void PhotoEngine::AddImageToListFiles(const std::string& path) {
  // A path already in the list, compared as an exact string, is ignored.
  std::lock_guard<std::mutex> lock(batch.mutex);
  for (const BatchImage& entry : batch.images)
    if (entry.path == path) return;
  BatchImage entry;
  entry.path = path;
  entry.name = batchFileName(path);
  batch.images.push_back(std::move(entry));
}

void PhotoEngine::AddDroppedFiles(const std::vector<std::string>& paths) {
  // The loader is asked for another pass so that the new entries get thumbnails.
  for (const std::string& path : expandDroppedPaths(paths)) AddImageToListFiles(path);
  LoadBatching();
}

size_t PhotoEngine::BatchCount() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  return batch.images.size();
}

bool PhotoEngine::DeleteBatchImage(size_t index) {
  // The list cannot be edited while it is running; this returns false, as a bad index does.
  if (screenMode == kModeRunning) return false;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    if (index >= batch.images.size()) return false;
    BatchImage& entry = batch.images[index];
    // The texture is released before its entry is erased, because only the entry holds the handle.
    if (entry.thumbnail && thumbnailReleaser) thumbnailReleaser(entry.thumbnail);
    path = entry.path;
    batch.images.erase(batch.images.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The path is copied out so that ClearImageData runs after the list's lock is released.
  if (!path.empty() && path == currentFile) ClearImageData();
  // A new loader pass lets an emptied list return the window to the single image.
  if (batch.loader.joinable()) LoadBatching();
  return true;
}

void PhotoEngine::ResetBatchStatuses() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  for (BatchImage& entry : batch.images) {
    // Errors are cleared together with statuses, including those the loader recorded.
    entry.status = kBatchNotProcessed;
    entry.error.clear();
  }
}

std::vector<BatchMessage> PhotoEngine::TakeBatchMessages() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  // The messages are handed over and the list is left empty, so each message is taken once.
  return std::exchange(batch.messages, {});
}

std::string PhotoEngine::TakeBatchSummary() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  return std::exchange(batch.summary, {});
}

void PhotoEngine::SetBatchOutputFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(batch.mutex);
  batch.outputFolder = folder;
}

std::string PhotoEngine::BatchOutputFolder() {
  std::lock_guard<std::mutex> lock(batch.mutex);
  return batch.outputFolder;
}

void PhotoEngine::StopBatchThreads() {
  // The run is stopped first, then the loader is cancelled and joined. The flag is cleared
  // afterwards so that a later loader can work.
  StopBatching();
  batch.cancelLoader = true;
  if (batch.loader.joinable()) batch.loader.join();
  batch.cancelLoader = false;
}

void PhotoEngine::ClearBatching() {
  StopBatchThreads();
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    for (size_t i = batch.images.size(); i-- > 0;) {
      BatchImage& entry = batch.images[i];
      if (entry.thumbnail && thumbnailReleaser) thumbnailReleaser(entry.thumbnail);
    }
    batch.images.clear();
    batch.messages.clear();
    batch.summary.clear();
  }
  // The report is reset outside the lock because only the window thread touches it.
  batch.report = {};
  // The worker is dropped; the next StartBatching makes a fresh one.
  batchWorker.reset();
  screenMode = kModeSingleImage;
}

// ---------------------------------------------------------------------------------------------
// 3. The thumbnail loader thread
// ---------------------------------------------------------------------------------------------

void PhotoEngine::LoadBatching() {
  {
    // Under the list's lock, so a loader about to end cannot miss the request.
    std::lock_guard<std::mutex> lock(batch.mutex);
    batch.more = true;
    // A live loader that has not decided to end will see more and run another pass.
    if (batch.loader.joinable() && !batch.endThread) return;  // it sees `more` and makes another pass
  }
  // Here the loader has ended or is ending, so the join is short.
  if (batch.loader.joinable()) batch.loader.join();
  // Cleared before the thread starts, so that a call arriving meanwhile counts the new loader as
  // live.
  batch.endThread = false;
  batch.loader = std::thread([this] { BatchLoaderLoop(); });
}

bool PhotoEngine::LoadBatchTextureFromFile(BatchImage* entry) {
  // A handler of its own: the editor's handler belongs to the window thread.
  ImageHandler handler;
  bool error = false;
  std::string title;
  // A failure is reported through entry->error, which the loop copies into the list; the return
  // value does not distinguish it.
  if (!handler.loadBatchImage(entry->path, kThumbnailHeight, nullptr, error, title)) {
    // The decoder's reason is preferred; the title is the fallback.
    const std::string& why = handler.GetLoadError().empty() ? title : handler.GetLoadError();
    entry->error = "Failed to load image " + entry->path + (why.empty() ? "" : ": " + why);
    return true;
  }
  const image_template<float>& image = handler.image;
  entry->width = image.width;
  entry->height = image.height;
  entry->pixels = thumbnailBytes(image.data, image.width, image.height);
  handler.ClearImageData();
  return true;
}

void PhotoEngine::BatchLoaderLoop() {
  ScreenMode mode = kModeSingleImage;
  // Leaves single-image mode for list-ready. A finished list that gets a new pass has its statuses
  // reset and becomes ready again; list-ready, running and paused are left as they are.
  if (!screenMode.compare_exchange_strong(mode, kModeListReady) && mode == kModeFinished) {
    ResetBatchStatuses();
    screenMode = kModeListReady;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(batch.mutex);
      if (!batch.more) {
        batch.endThread = true;  // decided under the lock, so LoadBatching cannot miss it
        break;
      }
      batch.more = false;
      // Each pass gives every entry without a thumbnail one more try.
      for (BatchImage& entry : batch.images) entry.thumbnailTried = false;
    }
    // Cancelling takes effect between photos, not inside one.
    while (!batch.cancelLoader) {
      // Work on a copy so the window thread may delete or add entries meanwhile.
      BatchImage work;
      {
        std::lock_guard<std::mutex> lock(batch.mutex);
        auto next = std::find_if(batch.images.begin(), batch.images.end(),
                                 [](const BatchImage& e) { return !e.HasThumbnail() && !e.thumbnailTried; });
        if (next == batch.images.end()) break;
        // The entry is marked before the lock is released, so a failing load cannot be picked
        // again in the same pass.
        next->thumbnailTried = true;
        work.path = next->path;
      }
      const std::string path = work.path;
      try {
        LoadBatchTextureFromFile(&work);
      } catch (...) {
        work = BatchImage{};  // nothing half made of it is kept
        work.path = path;
        work.error = currentExceptionText();
      }
      std::lock_guard<std::mutex> lock(batch.mutex);
      for (BatchImage& entry : batch.images) {
        // Entries are matched by path because the list may have changed meanwhile; a result for a
        // deleted entry is dropped.
        if (entry.path != work.path) continue;
        // A file that still cannot be read on a later pass is not reported again.
        if (!work.error.empty() && entry.error != work.error) batch.messages.push_back({work.path, work.error});
        entry.error = work.error;
        entry.width = work.width;
        entry.height = work.height;
        // On success work.error is empty, so an earlier error is cleared.
        entry.pixels = std::move(work.pixels);
        break;
      }
      WakeWindow();  // the window makes the thumbnail's texture
    }
    std::lock_guard<std::mutex> lock(batch.mutex);
    // After each pass, an empty list returns the window to the single image.
    if (batch.images.empty()) screenMode = kModeSingleImage;
  }
}
