// PhotoEngine: the object behind the editing of one image — the source image and what is
// derived from it (preview, network output, painted mask), the settings in force, the loaded
// networks, the window result code, progress, model loading, the portrait scale, the file
// loaders, the save state machine and the processing thread.
//
// Sections of this header:
//   1. Progress functions and the window hook
//   2. PhotoEngine: construction, window, image, bound settings, JSON
//   3. Model loading (photo_engine_models.cpp), portrait scale (photo_engine_scale.cpp)
//   4. Files and saving (photo_engine_save.cpp), processing thread (photo_engine_thread.cpp)
//   4b. Batch list (batch_list.cpp) and batch run (batch_run.cpp)
//   5. Fields
//
// Threads: the owner's thread runs every operation except UpdateImage on the processing
// thread. The two meet only through the atomic fields of section 5 and through joining the
// processing thread before any buffer is released or replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AILayersClass.h"
#include "batch_list.h"
#include "diagnostics.h"
#include "ImageHandler.h"
#include "notifications.h"
#include "utils_image.h"
#include "window_shell.h"

class PhotoEngine;
struct ErrorState;

// ---------------------------------------------------------------------------------------------
// 1. Progress functions and the window hook
// ---------------------------------------------------------------------------------------------

// Host progress function: (context, percent 0..100).
using ProgressFunction = void (*)(void* context, float percent);

// The tiled prediction's progress function with the engine as context: stores the progress,
// forwards it to the host's function and returns true ("stop") when the window result code
// is neither 0 nor 6. A null engine returns false.
bool pluginProgressCallback(void* engine, float percent);

// Draws "[=====>     ] 42 %\r" (70 characters between the brackets) on standard error:
// standard output belongs to the host or to a command's results.
void ConsoleCallback(void* context, float percent);

// Opens the editor window for the engine and returns once it has closed; false when no window
// could open. The window shell installs it (window_shell.h); without one, Show closes at once
// with code 2.
using WindowRunner = bool (*)(PhotoEngine& engine, bool modal);
void SetWindowRunner(WindowRunner runner);

// Squared distance from (x, y) to the segment (x1, y1)–(x2, y2) in integers: the projection is
// fixed point with 8 fractional bits, truncated toward zero.
int pDistance(int x, int y, int x1, int y1, int x2, int y2);

// End (exclusive) of the source pixels covered by cell `index` of a preview of `cells` cells
// along an axis of `sourceSize` pixels: (sourceSize − 1) · (index + 1) / (cells − 1) in
// truncating integer arithmetic, at least 1 and at most sourceSize. A one-cell preview of an
// extremely elongated image covers the whole axis.
int previewCellEnd(int sourceSize, int cells, int index);

// What one engine has to report, kept apart from every other engine of the process (two
// engines of a host application may run at once on two threads).
struct EngineDiagnostics {
  EngineDiagnostics();
  ~EngineDiagnostics();
  // The error state the engine's networks report into (one for all its wrappers).
  std::unique_ptr<ErrorState> networks;
  // Set for an engine that shows no window (host entries, the command line, batch workers):
  // its toasts and failures are recorded in problems, where its caller reads them, instead
  // of going to the window's toast list, which the whole process shares.
  bool keepToasts = false;
  Diagnostics problems;
};

// Window result codes.
enum WindowResult : int32_t {
  kWindowOpen = 0,
  kWindowFailed = 1,
  kWindowClosed = 2,
  kWindowCancelled = 3,
  kWindowApplied = 4,
  kWindowRestarting = 5,
  kWindowApplyRequested = 6,
};

class PhotoEngine {
 public:
  // -------------------------------------------------------------------------------------------
  // 2. Construction, window, image, bound settings, JSON
  // -------------------------------------------------------------------------------------------
  PhotoEngine();
  // Joins the processing thread, clears the image data and releases the networks.
  virtual ~PhotoEngine();
  PhotoEngine(const PhotoEngine&) = delete;
  PhotoEngine& operator=(const PhotoEngine&) = delete;

  // Runs the editor window until it closes and returns the window result code.
  virtual int Show(bool unused, bool modal);
  // Called by the window when the user closes it.
  void Close();
  std::string GetTitle() const;
  bool IsICCChanged() const;
  bool IsDragDropEnabled() const { return true; }

  // Takes ownership of rgb (new[]: width × height × 3 floats plus 3 spare floats), builds the
  // preview and, for engines with the auto-scale feature, the face-size estimate.
  virtual bool LoadTexture(float* rgb, int width, int height, int numChannels);
  virtual bool AllocateArrays();
  virtual bool PostLoadTexture() { return true; }
  // Releases everything that belongs to the loaded image; never throws.
  virtual void ClearImageData();
  virtual void PostClearImage() {}
  virtual void ClearHandles() {}

  virtual void SetAlpha(float alpha);
  virtual void SetSecondAlpha(float alpha);
  virtual void SetSkinType(int& target) { skinTypePtr = &target; }
  virtual void SetResolution(int& target) { portraitChoicePtr = &target; }
  virtual void SetMask(bool& target) { layerFlagPtr = &target; }
  virtual void SetAutoMask(bool& target) { autoMaskPtr = &target; }
  void AssignAlphaPointer(float* target);
  void AssignSecondAlphaPointer(float* target);

  virtual int SetSettingsFromJson(std::string json);
  virtual std::string GetSettingsInJson();

  // Appends a toast (dismiss time in ms, content, title); an engine that keeps its toasts
  // records it as a notice in its diagnostics instead.
  virtual void SetToast(int milliseconds, const char* text, const char* title);
  // A failure the error flag, title and text already tell a window about (the window shows
  // them as a toast): an engine that keeps its toasts records it in its diagnostics.
  void RecordFailure(ProblemCode code, const std::string& title, const std::string& text);
  // Takes what a windowless engine recorded since the last call: each problem once, in the
  // order it happened. Clears the error flag, title and text, which said the same.
  std::vector<Problem> TakeProblems();
  // Takes the kept toasts alone, as lines ("title: text"); the failures stay.
  std::vector<std::string> TakeKeptToasts();
  void SetToast(const std::string& text, const std::string& title) {
    SetToast(kPersistentToast, text.c_str(), title.c_str());
  }

  // Recomputes the output for the loaded image; the base engine has nothing to compute.
  virtual void UpdateImage(bool, ProgressFunction, bool) {}
  // PredictSkin, then ComposeOutput.
  virtual bool GetOutputImage(float*& out, ProgressFunction progress, bool);
  virtual bool GetOutputImageNonMasked(float* rgba, bool redIsOne);
  virtual bool GetOutputImageMasked(float*, bool) { return true; }
  // The full-size RGBA output (new[], the caller's) of what was last computed, without
  // computing anything; counts the output. False when there is nothing to compose.
  virtual bool ComposeOutput(float*& out);
  // The same output as rows made on request, for a file writer that converts each row as it
  // goes, so no full-size copy of it is made; counts the output like ComposeOutput. Empty
  // when there is nothing to compose, or when the engine composes whole images only.
  virtual ImageHandler::OutputRows ComposeOutputRows() { return {}; }
  // The output is the mask alone, written as a one-channel grey file.
  virtual bool WritesGreyMask() const { return false; }
  // The per-image buffers the output is made from exist (saving needs them).
  virtual bool HasImageBuffers() const { return outputImage.data != nullptr; }

  // -------------------------------------------------------------------------------------------
  // 3. Model loading and portrait scale
  // -------------------------------------------------------------------------------------------
  virtual void InitAILayers(ModelSystem modelSystem);
  virtual bool LoadModelSystem(ModelSystem modelSystem);
  virtual bool LoadModel(ModelSystem modelSystem, bool reload);
  std::vector<unsigned char> LoadResourceToVector(const std::string& name, ModelSystem modelSystem);
  void ErrorMessage(const std::string& title, const std::string& text);
  // The portrait buttons' revision switch: heldDigits has bit d set while the top-row digit
  // key d (0..6) is held; the highest held digit becomes the wanted model revision, stored
  // and announced when it changed. True when any of them is held.
  bool SwitchModelRevision(unsigned heldDigits);
  void switchGPU(int index);
  void disableGPU(int value);

  virtual float FaceSizePredict();
  virtual int CalcNetDownscaleK(int scaleBase);
  // The same for a photo of width × height, before it is loaded.
  int NetDownscaleKFor(int scaleBase, int width, int height) const;
  // Runs each loaded network the photos will use once on a blank input of the size every photo
  // gives it (the face-size thumbnail here, the tile in the skin-mask engine, which leaves out
  // the face size when a windowless run's scale is chosen), so that the first photo finds
  // the network's buffers made and its kernels launched once. For time that would otherwise be
  // idle, such as while the first photo is decoded: it reads and writes nothing of the image,
  // and what the runs report is dropped (a real run reports it again).
  virtual void WarmUpNetworks();
  // Makes the buffers of a coming photo of width × height that can be made before its pixels
  // are known (the skin-mask engine: its masks and the network's tile inputs), pages
  // included. Before the first photo only, like WarmUpNetworks; reads and writes nothing of
  // the image. Returns the band height in which the decoder should hand the photo's rows to
  // SourceRowsDecoded as they are made (0: it need not).
  virtual int ReserveImageBuffers(int /*width*/, int /*height*/) { return 0; }
  // Rows rowBegin … rowEnd − 1 of that coming photo are decoded (on the decoding threads,
  // several at once for separate bands, while nothing else uses the engine's networks but
  // WarmUpNetworks).
  virtual void SourceRowsDecoded(image_template<float> /*image*/, int /*rowBegin*/, int /*rowEnd*/) {}

  // -------------------------------------------------------------------------------------------
  // 4. The mask pipeline, files, saving, processing thread
  // -------------------------------------------------------------------------------------------
  // The mask of a photo is three plain steps: decode (LoadMainTextureFromFile, or LoadTexture
  // with a host's pixels), PredictSkin, then WriteResult to a file or ComposeOutput for a host.
  // The command line, the host entries and the batch run call them in that order; the editor
  // predicts on its processing thread and writes through the save steps.
  //
  // The network output and the mask of the loaded image at the current settings; false with
  // the reason in errorTitle and errorText when there is none.
  bool PredictSkin(ProgressFunction progress);
  // Writes what PredictSkin computed to path, through the save steps (their texts, the file's
  // metadata and profile, written atomically) without computing it again; true when written.
  bool WriteResult(const std::string& path, bool console);

  virtual bool LoadMainTextureFromFile(std::string path);
  // LoadMainTextureFromFile in its two halves, for a caller that decodes a photo while the
  // networks load on another thread. DecodeMainImage reads the file into the image handler of
  // an engine without an image and touches nothing else of it (standalone engines only; the
  // loader's error flag and title come back in failed and title). UseDecodedImage then makes
  // the decoded image the engine's photo: preview, face-size estimate, current file.
  bool DecodeMainImage(const std::string& path, bool& failed, std::string& title);
  // Takes the loader's error flag and title from DecodeMainImage as the engine's own.
  void KeepDecodeResult(bool failed, const std::string& title);
  bool UseDecodedImage(const std::string& path);
  void LoadImageFromFile(const std::string& path);
  virtual void LoadMainImage(std::vector<std::string> paths);
  // Records the saving progress function (ConsoleCallback when null) and starts saving to path.
  virtual void SaveImage(std::string path, bool, bool, ProgressFunction progress);
  // One step of the save state machine.
  virtual void UpdateSave(bool console);
  // Drives a started save to its end without a window; true when the file was written.
  bool FinishSave(bool console);

  virtual void StartNetProcessingInThread();
  virtual void StopNetProcessing();
  void ReUpdateImage(bool clearResult);
  virtual void PrepareImage();

  bool ImageLoaded() const { return imageHandler.image.data != nullptr; }

  // Textures (photo_engine_textures.cpp). Nothing happens without a GPU device (no window).
  // Makes a texture of the photo pixels into *slot and hands back the one that was there.
  void* LoadTextureFromBytes(float* rgba, void** slot, int width, int height);
  // The same, but the previous texture waits in the first pending-release slot until the
  // window's next frame; safe on the processing thread.
  void LoadTextureFromBytesLocal(float* rgba, void** slot, int width, int height);
  // Window thread, start of every frame: releases the two pending-release slots.
  void ReleasePendingTextures();
  // The texture the image view draws: the untouched photo, or the photo with the mask once
  // it has been composed.
  void* ViewTexture(bool original);
  // The window is gone with all its textures: forget the handles.
  void ForgetTextures();

  // Painting (photo_engine_paint.cpp): a soft round stroke of radius brushSize at the source
  // pixel (x, y), from the last point of the same kind when continuing; erase lowers the
  // painted mask, paint raises it. Recomposes the preview. A stroke runs from a call that is
  // not continuing to EndMaskStroke (or the next edit) and is undone as one.
  void PaintStroke(int x, int y, bool continuing, bool erase);
  void EndMaskStroke();
  void FillMask(uint8_t value);
  void InvertMask();
  // Steps back or forth through the edits of the loaded photo (strokes, fills, clears,
  // inversions); false when there is nothing to step to. The caller recomposes the preview.
  bool UndoMaskEdit();
  bool RedoMaskEdit();
  bool CanUndoMaskEdit() const { return !maskUndo.empty() || strokeOpen; }
  bool CanRedoMaskEdit() const { return !maskRedo.empty(); }
  void ClearMaskHistory();

  // Reads "scaleFactor" (percent, default 100) into scaleFactor, limited to 5..400.
  void ReadScaleFactor();

  // -------------------------------------------------------------------------------------------
  // 4b. Batch list and run. Called on the window thread; the loader and run threads are the
  // engine's own. Entries are read by copy or under batch.mutex.
  // -------------------------------------------------------------------------------------------
  void AddImageToListFiles(const std::string& path);
  // Files and folders dropped on the window: folders add the images they hold.
  void AddDroppedFiles(const std::vector<std::string>& paths);
  void LoadBatching();
  // Makes one entry's thumbnail pixels (the window thread turns them into a texture); a file
  // that cannot be read leaves the entry without pixels and its reason in entry->error.
  virtual bool LoadBatchTextureFromFile(BatchImage* entry);
  // Stops the run and the loader, releases every thumbnail, empties the list, screen mode 0.
  void ClearBatching();
  // Removes an entry (not while the run is in progress); closes it when it is open in the editor.
  bool DeleteBatchImage(size_t index);
  size_t BatchCount();
  void ResetBatchStatuses();
  std::vector<BatchMessage> TakeBatchMessages();
  // "10 completed, 2 skipped, 1 failed" of a run that finished since the last call, or empty.
  std::string TakeBatchSummary();
  // Where runs write (empty: Retouched beside each photo); taken by the next photo of a run.
  void SetBatchOutputFolder(const std::string& folder);
  std::string BatchOutputFolder();
  // Starts or resumes the run (screen mode 2 or 4 → 3; 6 when every entry is done).
  void StartBatching();
  // Pauses the run: the photo in progress stops at its next tile; returns once the thread ended.
  void StopBatching();
  void StopBatchThreads();
  BatchProgress GetBatchProgress();
  // The engine that processes the files of a run; the skin-mask engine makes one of its kind.
  virtual std::unique_ptr<PhotoEngine> CreateBatchWorker() { return nullptr; }

  // -------------------------------------------------------------------------------------------
  // 5. Fields (public: the editor screens and the host entries read and bind them)
  // -------------------------------------------------------------------------------------------
  float faceSizeEstimate = -1.0f;
  int32_t scaleBase = 80;
  int32_t networkFactor = -1;
  std::atomic<float> progress{0.0f};  // 0..1, written by the processing thread
  std::atomic<int32_t> windowResult{kWindowOpen};
  std::atomic<ScreenMode> screenMode{kModeSingleImage};  // written by the batch threads too
  std::atomic<bool> busy{false};
  std::string progressText;
  std::string progressTitle = "Progress";

  ImageHandler imageHandler;  // its image is the source image
  int32_t previewWidth = 0, previewHeight = 0;
  int32_t faceInputWidth = 256, faceInputHeight = 256;
  image_template<float> outputImage{};   // full-size RGB of engines that compose from it
  image_template<float> previewImage{};  // RGBA, at most 3000 pixels on the longer side
  // True for an engine that no window shows (the command line, the batch worker): it makes
  // nothing only a window needs. No preview is made or updated (a pass over the photo and
  // 96 MB less at 24 megapixels), nor a face-size estimate when the portrait scale is chosen.
  bool windowless = false;
  float previewScale = 1.0f;
  std::unique_ptr<uint8_t[]> userMask;  // painted mask, 255 = keep
  // The masks (userMask and the skin-mask engine's) were made and filled for a coming photo of
  // this many pixels by ReserveImageBuffers and are untouched since (0: not).
  size_t reservedMaskPixels = 0;

  // GPU textures of the window shell; null without a window.
  void* gpuDevice = nullptr;
  void* displayTexture = nullptr;
  void* untouchedTexture = nullptr;
  void* pendingReleaseTextures[2] = {nullptr, nullptr};
  std::mutex textureMutex;  // the four handles above: the processing thread replaces textures

  // Painting tools.
  int32_t currentTool = 0;  // 0 pan and zoom, 1 brush, 2 eraser
  int32_t brushSize = 10;   // radius in source pixels; the editor sets it from the zoom
  float lastBrushPoint[2] = {-1.0f, -1.0f};
  float lastEraserPoint[2] = {-1.0f, -1.0f};
  bool handEdited = false;
  // One undoable edit: an inversion (undone by inverting again), or the rectangle it changed
  // with that rectangle's other bytes (before the edit while it can be undone, after it while
  // it can be redone), so that undo and redo are the same swap.
  struct MaskEdit {
    bool inversion = false;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> other;
  };
  std::vector<MaskEdit> maskUndo, maskRedo;
  // The open stroke: the mask as it was when the stroke began and the box it has touched.
  std::unique_ptr<uint8_t[]> strokeBefore;
  size_t strokeBeforePixels = 0;
  bool strokeOpen = false;
  int strokeBox[4] = {0, 0, -1, -1};  // first column, first row, last column, last row
  // The history keeps its newest edits within this many bytes (at least the newest one).
  size_t maskHistoryLimit = size_t(512) << 20;

  std::string productName;
  std::string settingsGroup;
  std::string windowTitle;
  std::string versionSuffix = " v.1.019";
  std::string layerLabel, firstSliderLabel;
  std::string notHappyCaption = " Not happy? ";
  std::string userEmail;

  // Bound settings: reached through pointers a host may aim at its own storage.
  float* alphaPtr = &alphaStorage;
  float* secondAlphaPtr = &secondAlphaStorage;
  int32_t* skinTypePtr = &skinTypeStorage;
  int32_t* portraitChoicePtr = &portraitChoiceStorage;
  bool* layerFlagPtr = &layerFlagStorage;
  bool* autoMaskPtr = &autoMaskStorage;
  float alphaStorage = 1.0f, secondAlphaStorage = 1.0f;
  float sliderDefaults[2] = {1.0f, 1.0f};
  bool layerFlagStorage = false, autoMaskStorage = false;
  int32_t portraitChoiceStorage = -1, skinTypeStorage = 2;
  float maxAlpha = 100.0f;

  // Capability flags of the concrete engine.
  bool autoScaleFeature = true;  // face-size estimate and portrait buttons
  bool bindLayerFlag = true;     // the filter binds the layer flag to its record
  bool needsLayerMask = false;   // the result needs a layer mask in the host document
  bool toolbarSwitch = true;     // the mask tools (brush, eraser, size, invert) are offered

  ProgressFunction progressForwarder = nullptr;
  std::atomic<bool> errorFlag{false};
  std::string errorTitle, errorText;
  EngineDiagnostics diagnostics;  // outlives the wrappers, which report into it

  // Networks: one wrapper and one model file per name, index 0 the main network.
  std::vector<std::string> modelNames;
  std::vector<std::unique_ptr<AILayers>> wrappers;
  std::vector<std::vector<unsigned char>> modelData;
  int32_t wantedModelRevision = -1;
  int32_t loadedModelMarker = -1;  // 0 once the main network is loaded

  bool standalone = false;

  // Portrait scale.
  float scaleFactor = 100.0f, previousScaleFactor = 100.0f;
  bool estimateMade = false;

  // Processing.
  std::thread processingThread;
  std::atomic<int32_t> runningCount{0};
  std::atomic<bool> networkResultValid{false};
  std::atomic<bool> sliderChanged{false};
  image_template<float> networkOutput{};  // owned by wrapper 0
  // The last run's result is only the mask it made: a windowless engine keeps no full-size
  // network output (288 MB at 24 megapixels), it makes the mask from each band of it.
  bool resultInMaskOnly = false;
  bool HasNetworkResult() const { return networkOutput.data || resultInMaskOnly; }

  // How long the steps of the last photo took through the mask pipeline, in seconds: decode
  // (reading the file into float pixels), prepare (preview and face-size estimate), predict
  // (tiled prediction, mask and preview; of it, the network runs over `tiles` tiles), compose
  // (the full-size output), bitmap (the output bitmap of the file's depth) and encode (metadata,
  // profile, compression and the atomic write).
  struct StepTimes {
    double decode = 0, prepare = 0, predict = 0, network = 0, compose = 0, bitmap = 0, encode = 0;
    int tiles = 0;
  };
  StepTimes stepTimes;

  // Saving.
  ProgressFunction savingProgress = nullptr;
  std::string currentFile, outputFile;
  bool saving = false;
  int32_t saveStep = -1;
  // A save the user asked for (SaveImage) ends with a toast naming the file; replacing says
  // the file was there before.
  bool announceSave = false;
  bool replacing = false;
  // Set by WriteResult's compose step when the bitmap is made straight from composed rows.
  ImageHandler::OutputRows composedRows;

  // Batch list and run.
  BatchState batch;
  std::unique_ptr<PhotoEngine> batchWorker;
  ThumbnailReleaser thumbnailReleaser = nullptr;  // set by the window shell

 protected:
  void BeginMaskStroke();
  MaskEdit MaskRectangle(const uint8_t* mask, int x, int y, int width, int height) const;
  void PushMaskEdit(MaskEdit edit);
  void SwapMaskEdit(MaskEdit& edit);
  bool StepMaskEdit(std::vector<MaskEdit>& from, std::vector<MaskEdit>& to);
  void InvertMaskBytes();
  void StartSave(const std::string& path);
  void AbortSave();
  // Save step 0: the composed output into the image handler; recompute runs GetOutputImage
  // (the save steps), else the output of the last update is composed, as rows that step 1
  // composes (composedRows) when the engine can (WriteResult). Aborts the save with a toast
  // on failure.
  bool ComposeForSaving(bool console, bool recompute);
  void FillPreviewFromSource();
  // The user mask, the preview and, for engines that compose from it, the full-size output
  // image; false with "Not enough RAM to process the image!" when one is missing.
  bool AllocateImageBuffers(bool withOutputImage);
  // A mask of `pixels` bytes, each `value`, pages included; null without memory.
  static std::unique_ptr<uint8_t[]> MakeMask(size_t pixels, uint8_t value);
  // Adds one to the persistent output counter "reluindex".
  void CountOutput();
  // One network's run on a blank side × side RGB input, for WarmUpNetworks.
  void WarmUpNetwork(size_t index, int side);

 private:
  void BatchLoaderLoop();
  void BatchRunLoop();
  bool ProcessBatchPhoto(const std::string& input, const std::string& output, std::string& error);
  void FinishBatchRun();
};
