// PhotoCreator: the skin-mask engine. Turns the three class outputs of the segmentation
// network (not skin, face skin, body skin) into a one-byte skin mask for the chosen skin type
// and sensitivity, combines it with the painted mask for the preview and for the output.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "photo_engine.h"

// Skin types, in the order of the editor's combo box.
extern const char* const skinItems[4];

// The skin-mask byte of one pixel: network outputs o0..o2, skin type 0..3, sensitivity a.
// A skin type outside 0..3 returns -1 (the mask byte is left as it was).
int skinMaskValue(float o0, float o1, float o2, int skinType, float a);

// Pixel range [begin, end) of worker `worker` of `workers` (ten unless told) over `count` items.
struct WorkerRange {
  int64_t begin, end;
};
WorkerRange workerRange(int64_t count, int worker, int workers = 10);
// Workers of a mask or preview update: one per hardware thread, at most ten.
int maskWorkerCount();

// Mask worker: fills skin-mask bytes [first, end) from the network output.
struct ElementThreadSkinMask {
  std::thread thread;
  int64_t first = 0, end = 0;
  const float* networkOutput = nullptr;  // 3 floats per pixel
  uint8_t* skinMask = nullptr;
  int32_t skinType = 2;
  float alpha = 1.0f;

  void run();
  void work();
};

// Preview worker: fills preview rows [firstRow, endRow).
struct ElementThreadBrushChar {
  std::thread thread;
  int32_t firstRow = 0, endRow = 0;
  const uint8_t* userMask = nullptr;
  const uint8_t* skinMask = nullptr;
  image_template<float>* preview = nullptr;
  const image_template<float>* source = nullptr;
  bool colourOverlay = false;

  void run();
  void work();
};

class PhotoCreator : public PhotoEngine {
 public:
  explicit PhotoCreator(bool standaloneMode);
  // Joins the processing thread (it runs this class's UpdateImage) and releases the skin mask
  // while this class still exists; the base destructor cannot reach these overrides.
  ~PhotoCreator() override {
    StopBatchThreads();  // the loader calls this class's overrides
    ClearImageData();
  }
  std::unique_ptr<PhotoEngine> CreateBatchWorker() override {
    auto worker = std::make_unique<PhotoCreator>(true);
    worker->photoEdges = photoEdges.load();
    return worker;
  }

  bool AllocateArrays() override;
  bool HasImageBuffers() const override;
  void WarmUpNetworks() override;
  int ReserveImageBuffers(int width, int height) override;
  void SourceRowsDecoded(image_template<float> image, int rowBegin, int rowEnd) override;
  void PostClearImage() override;
  void UpdateImage(bool, ProgressFunction progress, bool force) override;
  // The output of the last update: the photo with the mask as alpha, or the grey mask.
  bool ComposeOutput(float*& out) override;
  ImageHandler::OutputRows ComposeOutputRows() override;
  // (s, s, s, u × s): the mask as grey, alpha = painted × skin.
  bool GetOutputImageMasked(float* rgba, bool plain) override;
  // Source colours (negatives as 0), alpha = skin × painted.
  bool GetOutputImageNonMasked(float* rgba, bool) override;
  // Records the function unchanged (null included) and starts saving to path.
  void SaveImage(std::string path, bool, bool maskOnly, ProgressFunction progress) override;
  bool WritesGreyMask() const override { return greyMaskOutput; }
  std::string GetSettingsInJson() override;
  int SetSettingsFromJson(std::string json) override;

  std::unique_ptr<uint8_t[]> skinMask;
  // Output composition: false gives the photo with the mask as alpha, true the mask alone as
  // grey (alpha 1), for files that carry only the mask.
  bool greyMaskOutput = false;
  // Mask edges: true follows the photo's own edges (the network's answer enlarged along them),
  // false the network's answer enlarged smoothly, as it was before. Read by each network run;
  // the settings group's "edges" ("photo" or "smooth") gives the first value.
  std::atomic<bool> photoEdges{true};
  // Sets photoEdges, stores it as "edges" and runs the network again on a loaded photo.
  void SetPhotoEdges(bool on);

 private:
  void reserveMasks(size_t pixels);
  bool RunNetwork(ProgressFunction progress);
  // The last run made the skin mask band by band (windowless engines), so UpdateImage need not
  // make it again; it did so with these settings.
  bool skinMaskFromRun = false;
  struct {
    int32_t skinType;
    float alpha;
  } maskSettings{};
  bool maskMadeWithCurrentSettings() const;
  // The start of every output: false when there is nothing to compose; prints the error flag
  // and counts the output.
  bool StartOutput();
  void composeOutputRange(size_t begin, size_t end, float* rgba) const;
  void ComputeSkinMask();
  bool predictMaskInBands(AILayers& network, const image_template<float>& source);
  void ComputePreview();
};
