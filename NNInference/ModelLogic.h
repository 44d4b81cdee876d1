// ModelLogic: the network back end seen by the model wrapper (AILayers).
//
// The wrapper never talks to the inference engine directly; it holds one ModelLogic.
// The only back end is ModelLogicOpenCL, which owns one NNInference (context, device,
// one NNModel) and, when a run fails, moves on to the next OpenCL device in the
// engine's ranking and tries again until every device has failed once.
//
// The virtual operations are listed in their fixed slot order; do not reorder them.
// None of them throws on its own: failures come back as false / null / an empty
// image_template with the reasons in getErrorText().
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ErrorState.h"
#include "image_template.h"

class NNInference;

class ModelLogic {
 public:
  ModelLogic() = default;
  ModelLogic(const ModelLogic&) = delete;
  ModelLogic& operator=(const ModelLogic&) = delete;

  virtual ~ModelLogic() = default;                                                                  // slots 0, 1
  virtual bool initModel(const char* data, unsigned size, std::string key1, std::string key2) = 0;  // slot 2
  virtual void deallocate() = 0;                                                                    // slot 3
  virtual image_template<float> runModel(const float* data, unsigned width, unsigned height,
                                         unsigned channels) = 0;  // slot 4
  virtual const float* runModel2Inputs(const float* a, const float* b, unsigned width, unsigned height,
                                       unsigned channels, int* outChannels) = 0;  // slot 5
  virtual const float* runModel3Inputs(image_template<float> a, image_template<float> b, image_template<float> c,
                                       int* outChannels) = 0;  // slot 6
  virtual const float* runModelAsync(const float* data, unsigned width, unsigned height, unsigned channels,
                                     int* outChannels, bool& ready) = 0;  // slot 7
  // Single attempt, no device switching. The result is a new array owned by the caller.
  virtual std::unique_ptr<float[]> runModel(const float* data, unsigned width, unsigned height,  // slot 8
                                            unsigned channels, int* outChannels, bool flag, float value) = 0;
  virtual std::string getNNEngineInformation(const char* text, int* deviceCount) = 0;  // slot 9
  // Hands over what accumulated since the previous call and clears it.
  virtual std::string getErrorText() = 0;           // slot 10
  virtual bool isLoaded() = 0;                      // slot 11
  virtual int getModelTimestamp() { return 0; }     // slot 12
  virtual int getInputChannelCount() { return 3; }  // slot 13
  virtual size_t getModelRAM() { return 0; }        // slot 14
  virtual void invalidateCache() {}                 // slot 15
  // out.data points into the engine's host copy (valid until the next run, sizing or unload).
  virtual bool getModelOutput(image_template<float>&, int) { return false; }  // slot 16
  virtual bool initModelNextDevice() { return false; }                        // slot 17

 protected:
  // Always true: a failed run always tries the next device.
  bool switchDevices = true;
};

class ModelLogicOpenCL : public ModelLogic {
 public:
  // Reports into ownerErrors (the owning engine's, shared by its networks), or into a state
  // of its own when none is given.
  ModelLogicOpenCL(int deviceIndex, std::string name, ErrorState* ownerErrors = nullptr);
  ~ModelLogicOpenCL() override;

  bool initModel(const char* data, unsigned size, std::string key1, std::string key2) override;
  void deallocate() override;
  image_template<float> runModel(const float* data, unsigned width, unsigned height, unsigned channels) override;
  const float* runModel2Inputs(const float* a, const float* b, unsigned width, unsigned height, unsigned channels,
                               int* outChannels) override;
  const float* runModel3Inputs(image_template<float> a, image_template<float> b, image_template<float> c,
                               int* outChannels) override;
  const float* runModelAsync(const float* data, unsigned width, unsigned height, unsigned channels, int* outChannels,
                             bool& ready) override;
  std::unique_ptr<float[]> runModel(const float* data, unsigned width, unsigned height, unsigned channels,
                                    int* outChannels, bool flag, float value) override;
  std::string getNNEngineInformation(const char* text, int* deviceCount) override;
  std::string getErrorText() override;
  bool isLoaded() override;
  int getModelTimestamp() override;
  int getInputChannelCount() override;
  size_t getModelRAM() override;
  void invalidateCache() override;
  bool getModelOutput(image_template<float>& out, int index) override;
  bool initModelNextDevice() override;

  // Index into the engine's sorted device list; -1 after every device has failed.
  int getDeviceIndex() const { return deviceIndex; }
  // The engine itself, for tools and tests that need its finer controls.
  NNInference& engine() { return *inference; }

 private:
  // The device fall-back loop: runs attempt() on the current device and, while it fails,
  // moves to the next device of the ranking. attempt returns null on failure.
  const float* runWithFallback(const std::string& logTitle, unsigned width,
                               const std::function<const float*()>& attempt);
  // Reads the stored model bytes into the engine's current device.
  bool loadStoredModel();
  // Moves what the engine reported so far into this wrapper's own messages, so that one
  // network's report never reaches another's caller.
  void keepErrors();

  const char* modelData = nullptr;  // not copied: the caller keeps it alive
  unsigned modelSize = 0;
  int deviceIndex = 0;
  std::string name;
  std::string callerText1, callerText2;
  bool loaded = false;
  bool asyncRunning = false;
  bool logging = false;
  std::string ownErrors;
  ErrorState privateErrors;
  ErrorState* errors;         // current during every call of this back end
  std::string modelNameText;  // heads "Error processing layer" reports; always empty
  std::unique_ptr<NNInference> inference;
};

// Appends text to the process-wide message collection read by getErrorText(); a text
// ending in a newline gets one more, so such messages are separated by a blank line.
void collectErrorMessage(std::string text);
