// ModelLogicOpenCL
//
// Sections:
//   error collection (collectErrorMessage, getErrorText)
//   construction, loading and unloading
//   the device fall-back loop and the run entry points
//   queries
#include "ModelLogic.h"

#include <algorithm>
#include <new>
#include <utility>

#include "NNInference.h"
#include "settings.h"

namespace {
// Writes only while the process-wide globalLogging flag is set; NNInference::initialize sets it
// when any engine starts with logging on, so one network's setting can turn these lines on for all
// of them.
void logLine(const std::string& text) {
  if (globalLogging) addLineToTempLog(kEngineLogName, text);
}

image_sizes sizeOf(const image_template<float>& image) { return {image.width, image.height, image.numChannels}; }
}  // namespace

// ---------------------------------------------------------------- error collection

void collectErrorMessage(std::string text) {
  // For example, "Failed\n" is stored as "Failed\n\n", while "Failed" is appended as it is and
  // runs straight into the next message.
  if (!text.empty() && text.back() == '\n') text += "\n";
  modelLogicErrorMessage += text;
}

// Reads the texts of the calling thread's current state, so it must run inside the owner's
// ErrorStateScope. The collected messages go first and the OpenCL log after them, set apart by a
// newline.
void ModelLogicOpenCL::keepErrors() {
  ownErrors += modelLogicErrorMessage;
  if (!oclErrorLog.empty()) ownErrors += "\n" + oclErrorLog;
  modelLogicErrorMessage.clear();
  resetErrorState();
}

std::string ModelLogicOpenCL::getErrorText() {
  // The scope makes the owner's state current so that keepErrors drains it. std::exchange then
  // empties ownErrors, so a second call returns only what was reported after the first.
  const ErrorStateScope scope(*errors);
  keepErrors();
  return std::exchange(ownErrors, std::string());
}

// ---------------------------------------------------------------- construction, loading and unloading

ModelLogicOpenCL::ModelLogicOpenCL(int index, std::string instanceName, ErrorState* ownerErrors)
    : deviceIndex(index),
      name(std::move(instanceName)),
      errors(ownerErrors ? ownerErrors : &privateErrors),
      inference(std::make_unique<NNInference>()) {
  const ErrorStateScope scope(*errors);
  // NNInference reports through this process-wide callback, which appends to the current state's
  // messages.
  ldxErrorCallback = collectErrorMessage;
  logging = getFromReg("AIlayers", "logging", "0") == "1";
  // Bit p set skips platform p during device listing; this is only checked for p below 31.
  const int platformSkipMask = getFromRegInt("AIlayers", "OpenCLPlatformSkip", 0);
  // A failed initialisation leaves the engine uninitialised; the first run then moves on.
  inference->initialize(deviceIndex, logging, name, platformSkipMask);
  // Moves the initialisation reports into ownErrors, so the first getErrorText returns them.
  keepErrors();
}

ModelLogicOpenCL::~ModelLogicOpenCL() {
  const ErrorStateScope scope(*errors);
  inference->freeOpenCL();
}

// This opens no scope of its own. initModel and initModelNextDevice call it while they hold the
// owner's scope. The first keepErrors separates earlier reports from the load's own reports.
bool ModelLogicOpenCL::loadStoredModel() {
  keepErrors();
  // The last engine initialised (perhaps another network's) set the heading of reports.
  if (inference->initialized) oclErrorPrefix = name + " " + inference->deviceTitle;
  // modelData is read again on every device switch, so the caller's bytes must outlive every run,
  // not just initModel.
  const bool read = inference->loadModelFromMemory(modelData, modelSize);
  keepErrors();
  if (!read) return false;
  loaded = true;
  inference->model.modelName = modelNameText;
  return true;
}

bool ModelLogicOpenCL::initModel(const char* data, unsigned size, std::string key1, std::string key2) {
  const ErrorStateScope scope(*errors);
  // The bytes are kept so that runWithFallback can load the same model onto the next device.
  modelData = data;
  modelSize = size;
  callerText1 = std::move(key1);
  callerText2 = std::move(key2);
  return loadStoredModel();
}

bool ModelLogicOpenCL::initModelNextDevice() {
  const ErrorStateScope scope(*errors);
  logLine(" initModelNextDevice " + std::to_string(deviceIndex));
  // This does not advance the device. It loads into whichever device the engine was last
  // initialised on; runWithFallback has already moved and initialised it.
  return loadStoredModel();
}

void ModelLogicOpenCL::deallocate() {
  const ErrorStateScope scope(*errors);
  if (!loaded) return;
  logLine(" ModelLogicOpenCL deallocating");
  inference->model.unload();
  // Clearing this forces the next allocate to size the model again instead of taking its shortcut.
  inference->model.imagesReady = false;
  logLine(" ModelLogicOpenCL Model Unloaded");
}

// ---------------------------------------------------------------- the device fall-back loop

const float* ModelLogicOpenCL::runWithFallback(const std::string& logTitle, unsigned width,
                                               const std::function<const float*()>& attempt) {
  const ErrorStateScope scope(*errors);
  logLine(logTitle + std::to_string(width));
  // KeepErrors is declared after the scope, so it is destroyed first. keepErrors therefore runs on
  // every return path while the owner's state is still current.
  struct KeepErrors {
    ModelLogicOpenCL* self;
    ~KeepErrors() { self->keepErrors(); }
  } keep{this};
  std::string lastTitle;
  for (;;) {
    // An engine whose initialisation failed, in the constructor or in a switch, skips the attempt
    // and goes straight to the next device.
    if (inference->initialized) {
      if (inference->deviceTitle != lastTitle) {
        oclErrorPrefix = name + " " + inference->deviceTitle;
        lastTitle = inference->deviceTitle;
      }
      const float* result = attempt();
      logLine(std::string(" inference predict returned ") + (result ? "1" : "0"));
      if (result) return result;
    }
    // deallocate opens a scope of the owner that is already current on this thread, so that scope
    // does nothing.
    deallocate();
    inference->freeOpenCL();
    if (!switchDevices) {
      logLine(" ModelLogicOpenCL RunModel failed because switching disabled");
      return nullptr;
    }
    logLine(" ModelLogicOpenCL RunModel Switching to next device");
    // For example, with three listed devices, index 0 failing moves to 1, then 2, then 3.
    // initialize rejects 3 with "All devices failed", and the index becomes -1.
    deviceIndex += 1;
    // lastTitle names the device that just failed. It is empty when the engine never initialised.
    oclErrorLog += "\n" + lastTitle + " - Failed.\n";
    const int platformSkipMask = getFromRegInt("AILayers", "OpenCLPlatformSkip", 0);
    if (!inference->initialize(deviceIndex, logging, name, platformSkipMask)) {
      deviceIndex = -1;
      return nullptr;
    }
    oclErrorLog += "Switched to : ";
    initModelNextDevice();
    // When the new device has the same title as the one that failed, the next pass does not
    // rewrite the prefix either, so reports stay without a heading.
    if (inference->deviceTitle == lastTitle) oclErrorPrefix.clear();
    logLine(" Going to try again");
  }
}

image_template<float> ModelLogicOpenCL::runModel(const float* data, unsigned width, unsigned height,
                                                 unsigned channels) {
  image_template<float> output;
  const float* result = runWithFallback(" ModelLogicOpenCL RunModel ", width, [&]() -> const float* {
    if (!inference->allocate(int(width), int(height), int(channels))) return nullptr;
    const NNLayer& last = *inference->model.layers.back();
    const float* prediction = inference->predict(data, int(width), int(height), int(channels), false);
    // Only the sizes are set here. The data pointer is filled in once the loop has succeeded.
    output = {last.output_image_width, last.output_image_height, last.output_channels, nullptr};
    return prediction;
  });
  if (!result) return {};
  // The pointer is the engine's host copy of the last image. It is borrowed, and the next run or
  // sizing can replace it.
  output.data = const_cast<float*>(result);
  return output;
}

const float* ModelLogicOpenCL::runModel2Inputs(const float* a, const float* b, unsigned width, unsigned height,
                                               unsigned channels, int* outChannels) {
  return runWithFallback(" ModelLogicOpenCL RunModel2Inputs ", width, [&]() -> const float* {
    if (!inference->allocate(int(width), int(height), int(channels))) return nullptr;
    // This is written before the prediction runs, so it holds the count even when the prediction
    // then fails.
    if (outChannels) *outChannels = inference->model.layers.back()->output_channels;
    const image_template<float> first{int(width), int(height), int(channels), const_cast<float*>(a)};
    return inference->predict2Inputs(first, b, false);
  });
}

const float* ModelLogicOpenCL::runModel3Inputs(image_template<float> a, image_template<float> b,
                                               image_template<float> c, int* outChannels) {
  return runWithFallback(" ModelLogicOpenCL RunModel3Inputs ", unsigned(a.width), [&]() -> const float* {
    if (!inference->allocateDifferentSizes({sizeOf(a), sizeOf(b), sizeOf(c)}, false)) return nullptr;
    if (outChannels) *outChannels = inference->model.layers.back()->output_channels;
    return inference->predict3Inputs(a, b, c, false);
  });
}

const float* ModelLogicOpenCL::runModelAsync(const float* data, unsigned width, unsigned height, unsigned channels,
                                             int* outChannels, bool& ready) {
  // Zeroed first so that a failed run reports 0 channels. The run completes before this returns;
  // ready only reports success.
  if (outChannels) *outChannels = 0;
  ready = false;
  asyncRunning = true;
  const float* result = runWithFallback(" ModelLogicOpenCL RunModel ", width, [&]() -> const float* {
    if (!inference->allocate(int(width), int(height), int(channels))) return nullptr;
    return inference->predict(data, int(width), int(height), int(channels), false);
  });
  asyncRunning = false;
  if (result) {
    ready = true;
    if (outChannels) *outChannels = inference->model.layers.back()->output_channels;
  }
  return result;
}

std::unique_ptr<float[]> ModelLogicOpenCL::runModel(const float* data, unsigned width, unsigned height,
                                                    unsigned channels, int* outChannels, bool, float) {
  const ErrorStateScope scope(*errors);
  // Allocation happens before the loaded check. A failed allocation is not returned early; it only
  // skips the prediction below.
  const bool allocated = inference->allocate(int(width), int(height), int(channels));
  if (!loaded || inference->model.layers.empty()) return nullptr;
  const int count = inference->model.layers.back()->output_channels;
  if (outChannels) *outChannels = count;
  const float* result = allocated ? inference->predict(data, int(width), int(height), int(channels), false) : nullptr;
  const NNLayer& last = *inference->model.layers.back();
  const size_t elements = size_t(last.output_image_width) * size_t(last.output_image_height) * size_t(count);
  // Sized from the network output (which need not match the input size), owned by the caller.
  std::unique_ptr<float[]> copy(new (std::nothrow) float[std::max<size_t>(elements, 1)]);
  if (!copy) return nullptr;
  // On a failed prediction the caller still receives the array, with unset contents, and
  // outChannels reports 0.
  if (result)
    std::copy(result, result + elements, copy.get());
  else if (outChannels)
    *outChannels = 0;
  return copy;
}

// ---------------------------------------------------------------- queries

std::string ModelLogicOpenCL::getNNEngineInformation(const char*, int* deviceCount) {
  const ErrorStateScope scope(*errors);
  // The count is the number of devices kept by the last device listing, after the memory filter.
  return inference->getNNEngineInformation(deviceCount);
}

bool ModelLogicOpenCL::isLoaded() { return loaded; }

int ModelLogicOpenCL::getModelTimestamp() { return inference->model.layers.empty() ? 0 : inference->model.timestamp; }

int ModelLogicOpenCL::getInputChannelCount() {
  // Returns 3 when no model is loaded, the same value as the base class default.
  return inference->model.layers.empty() ? 3 : inference->model.getInputChannelCount(0);
}

size_t ModelLogicOpenCL::getModelRAM() {
  // Returns 0 until the model's images have been sized.
  return inference->model.imagesReady ? inference->model.getImagesMemorySize() : 0;
}

void ModelLogicOpenCL::invalidateCache() {
  const ErrorStateScope scope(*errors);
  inference->model.invalidateAll();
}

bool ModelLogicOpenCL::getModelOutput(image_template<float>& out, int index) {
  const ErrorStateScope scope(*errors);
  out = inference->model.getOutputBuffer2(inference->queue, index);
  // A null data pointer is the only sign of failure here.
  return out.data != nullptr;
}
