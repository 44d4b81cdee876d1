// AILayers: the model wrapper through which the mask engine uses one neural network.
//
// It owns one model back end (ModelLogic) and adds what the back end lacks: an
// accumulated error text, the diagnostic temp log "ailayers.log", the persisted
// usage counter "tilessplit", the process-wide count of tiled predictions in progress
// and the full-size output buffer of the tiled prediction.
//
// The wrapper is not synchronised: one thread at a time uses one wrapper. Wrappers on
// different threads run side by side; only the count `enterCount` is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "guided_upscale.h"
#include "utils_image.h"

class ModelLogic;
struct ErrorState;

// Selects the back-end family. Only OpenCL is backed; model files of that family end in "cnn".
enum ModelSystem : int {
  OpenCL = 3,
};

// Called before every tile with the percent of tiles started, and once with 100 at the end.
// Returning true cancels the run at that point.
using TileProgressFunction = bool (*)(void* opaque, float percent);
// Rows y … y + height − 1, columns x … x + width − 1 of a tiled prediction's output, with
// their final values: channel c of pixel (x + i, y + j) is data[j · rowStride + i · numChannels + c].
struct OutputBand {
  const float* data;
  size_t rowStride;
  int numChannels, x, y, width, height;
};
using OutputBandFunction = std::function<void(const OutputBand& band)>;

class AILayers {
 public:
  // errors: the owning engine's error state, which its networks report into (null: the back
  // end keeps one of its own).
  AILayers(int deviceIndex, const std::string& modelName, ModelSystem modelSystem, ErrorState* errors = nullptr);
  ~AILayers();
  AILayers(const AILayers&) = delete;
  AILayers& operator=(const AILayers&) = delete;

  // Reads "tilessplit" and "logging" of the settings group "AILayers" and hands the
  // caller's settings group to the back end.
  void initializeAILayers(const std::string& settingsGroup);
  float getAILayersVersion();

  // --- Model management (forwarded to the back end) ---
  bool loadModel(const char* bytes, unsigned size, const std::string& key1, const std::string& key2);
  bool modelLoaded();
  void deallocate();
  void deallocateModel();
  void invalidateCache();
  void deallocateImage();

  // Copies the back end's information text into out (at most 999 characters and a
  // terminator; out may be null) and stores the number of compute devices in deviceCount.
  void getNNEngineInformation(const std::string& settingsGroup, char* out, int* deviceCount);
  std::string getDeviceName(int* deviceCount);
  std::string getModelInformation();
  // The channels the loaded network reads per pixel (3 before a network is loaded).
  int getInputChannelCount();
  // The back end's text, then the wrapper's own text (which is cleared). code is unused.
  std::string getErrorText(int code);

  // --- Single-shot predictions; results belong to the back end unless stated ---
  float* predictFloat(const float* data, int width, int height, int channels, bool flag, bool invalidate);
  image_template<float> predictImageFloat(image_template<float> image, bool flag, bool invalidate);
  // The result is a new array owned by the caller (null when no model is loaded).
  std::unique_ptr<float[]> predict(const float* data, int width, int height, int channels, bool flag);
  const float* predict2InputsFloat(const float* a, const float* b, int width, int height, int channels);
  const float* predict3InputsFloat(image_template<float> a, image_template<float> b, image_template<float> c);
  const float* predictFloatAsync(const float* data, int width, int height, int channels, bool& done);

  // --- Tiled prediction ---
  // Runs the network over overlapping tiles of 'tileSize' network pixels, each cut from
  // tileSize·|factor| source pixels and reduced by |factor|, keeping the central
  // stride × stride core of each answer. Returns a view of the wrapper's output image
  // (valid until the next tiled run or deallocateImage), or an empty image on failure
  // or cancel.
  image_template<float> predictByTilesImageFloat(image_template<float> image, int tileSize, int stride, int factor,
                                                 TileProgressFunction progress, void* opaque);
  // The same on raw elements; returns the output elements or null.
  float* predictByTilesFloat(float* data, int width, int height, int channels, int tileSize, int stride, int factor,
                             TileProgressFunction progress, void* opaque);
  // The same run for a caller that only derives its own per-pixel result from the output: no
  // full-size output is made (288 MB at 24 megapixels; a previous one is dropped). Each band of
  // a few rows of each tile's core is enlarged into a small buffer of the thread that makes it
  // and handed to `bands` there, while it is in the cache; several threads call it at once,
  // each with its own bands, and every output pixel comes once. False on failure or cancel
  // (some bands may have come by then).
  bool predictByTilesBands(image_template<float> image, int tileSize, int stride, int factor,
                           TileProgressFunction progress, void* opaque, const OutputBandFunction& bands);

  // The two network inputs of a coming tiled run with tiles of tileSize × tileSize × channels,
  // pages included, for time that would otherwise be idle: a fresh buffer's first touch is
  // costly (the system clears every page). The next tiled run takes them if its tiles have
  // that shape; they go with it either way. False without memory.
  bool reserveTileInputs(int tileSize, int channels);

  // A reduction by k of the coming tiled run's width × height source, made while the source is
  // decoded: the run then takes its whole k × k boxes from it instead of reading the whole
  // source for them. False without memory (the run then reduces the source itself).
  bool reserveReducedSource(int width, int height, int channels, int k);
  // Rows rowBegin … rowEnd − 1 of that source hold their final values (rowBegin a multiple of
  // k): their boxes go into the reservation. Several threads may call it at once for separate
  // rows; nothing else may use the wrapper meanwhile but its single-shot predictions, which
  // share nothing with it (a warm-up). The next tiled run uses the reservation
  // only if every row of this very source came through here, and drops it in any case.
  void reduceSourceRows(image_template<float> source, int rowBegin, int rowEnd);

  // The next tiled runs enlarge each answer along the photo's edges: the fast guided filter's
  // coefficients on the reduced tile the network saw, enlarged and applied to the photo's
  // luma, each channel clamped to 0 … 1 (class probabilities). Off: bilinear enlargement of
  // the answer. The non-destructive reduction (negative factor) is always enlarged as before.
  void setGuidedEnlargement(bool on, GuidedFilterParameters parameters = kEdgeGuide) {
    guidedEnlargement = on;
    guidedParameters = parameters;
  }

  // Wall time of the network runs of the last tiled prediction and their number (the rest of
  // its time is reducing, enlarging and pasting).
  double lastNetworkSeconds() const { return networkSeconds; }
  int lastTileCount() const { return tileCount; }

  // Number of tiled predictions in progress in the process.
  static std::atomic<int> enterCount;

 private:
  struct TileRun;

  void log(const std::string& text) const;
  void appendError(const std::string& text);
  // Appends the out-of-memory message and logs it; every allocation failure of a run ends here.
  void failNotEnoughRam();
  void storeCompletedRun();
  bool checkTileArguments(image_template<float> image, int tileSize, int stride, int factor);
  // Both tiled entries: the output image, or with bands only the bands. False on failure or cancel.
  bool runTilesGuarded(image_template<float> image, int tileSize, int stride, int factor, TileProgressFunction progress,
                       void* opaque, const OutputBandFunction* bands);
  bool runTiles(TileRun& run, TileProgressFunction progress, void* opaque);
  void takeReservations(TileRun& run);
  bool processTile(TileRun& run, int n);
  void writeCore(const TileRun& run, image_template<float> answer, image_template<float> input, int n);

  std::unique_ptr<ModelLogic> modelLogic;
  std::string errorText;
  std::string settingsGroup;
  int tilesSplit = 0;
  bool logging = false;
  bool guidedEnlargement = false;
  GuidedFilterParameters guidedParameters = kEdgeGuide;
  double networkSeconds = 0.0;
  int tileCount = 0;
  owned_image<float> outputImage;
  // The reservation of reserveReducedSource: its factor, the rows of it made so far and the
  // pixels they were made from.
  owned_image<float> reservedInputs[2];
  owned_image<float> reducedSource;
  int reducedFactor = 0;
  std::atomic<int> reducedRows{0};
  std::atomic<const float*> reducedFrom{nullptr};
};
