// NNInference: the inference engine on one OpenCL device: device discovery and
// ranking, the context and queue, one NNModel, and the entry points the back end
// calls (load, size, predict), with the host's pending per-layer settings.
//
// Sections of NNInference.cpp:
//   devices (rating, getOpenCLDeviceList, initialize, freeOpenCL, information)
//   model loading and sizing (loadModelFromMemory, allocate, allocateDifferentSizes)
//   prediction (predict, predict2Inputs, predict3Inputs) and pending settings
//
// Diagnostic: the environment variable LUMADERMIX_NN_FAIL_DEVICE, a comma-separated
// list of device indices (positions in the ranking), makes every prediction on those
// devices fail as a failing kernel would. It exists to exercise the device fall-back.
#pragma once

#include <CL/cl.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "NNModel.h"
#include "NNOpenCL.h"
#include "image_template.h"

// One usable device of the ranking.
struct DEVICES {
  char platformName[200] = {};
  char deviceName[200] = {};
  cl_device_id id = nullptr;
  int rating = 0;
  int memoryMB = 0;
  size_t maxWorkGroupSize = 0;
  size_t maxWorkItemSizes[3] = {};
};

class NNInference {
 public:
  NNInference() = default;
  ~NNInference();
  NNInference(const NNInference&) = delete;
  NNInference& operator=(const NNInference&) = delete;

  // --- Devices ---
  // Preference score: GPU 1000 (halved for "Intel" names), accelerator 100, CPU 1, other
  // type values 0; "Microsoft Basic Render" names lose 1000.
  static int rateDevice(cl_device_type type, const std::string& name);
  // A GPU needs more than 1400 MiB; other devices are always kept.
  static bool keepDevice(cl_device_type type, int memoryMB);
  // Loads the OpenCL driver and asks it for its platforms and devices, once per process. The
  // driver sets environment variables as it starts its devices, which races with any other
  // thread reading the environment: a program calls this before it starts threads of its own.
  static void startDriver();
  // Lists the usable devices of the platforms whose bit is clear in platformSkipMask,
  // best rating first (equal ratings keep platform and device order). False without platforms.
  bool getOpenCLDeviceList(std::vector<DEVICES>& list, int platformSkipMask);
  bool initialize(int deviceIndex, bool logging, std::string ownerName, int platformSkipMask);
  void freeOpenCL();
  std::string getNNEngineInformation(int* deviceCount);

  // --- Model ---
  bool loadModelFromMemory(const void* data, size_t size);
  bool allocate(int width, int height, int channels);
  bool allocateDifferentSizes(std::vector<image_sizes> sizes, bool flag);

  // --- Prediction; results point into the last layer's host copy ---
  const float* predict(const float* data, int width, int height, int channels, bool debug);
  const float* predict2Inputs(image_template<float> a, const float* b, bool debug);
  const float* predict3Inputs(image_template<float> a, image_template<float> b, image_template<float> c, bool debug);

  // --- Pending per-layer settings, applied at the start of the next predict ---
  void setLayerArgument(int layer, int index, float value) { pendingFloats[layer * 16 + index] = value; }
  void setLayerMode(int layer, int value) { pendingInts[layer * 16] = value; }
  void setLayerInputLink(int layer, int slot, int link) { pendingInputs[layer * 16 + slot] = link; }
  void setLayerDisabledFlag(int layer, bool disabled) { pendingDisabled[layer] = disabled; }
  void setArgumentsToModel();
  void setLayerDisabled();
  void setLayerInputsToModel();

  // --- Tools and tests ---
  // Off: every layer keeps its own device buffer (takes effect at the next sizing).
  void setBufferSharing(bool on);
  image_template<float> readLayerOutput(int layer) { return model.readLayerOutput(queue, layer); }

  bool initialized = false;
  bool logging = false;
  bool modelLoaded = false;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_platform_id platforms[5] = {};
  cl_device_id device = nullptr;
  int deviceIndex = -1;
  std::string deviceInfo;
  std::string deviceTitle;
  std::string ownerName;
  int deviceCount = 0;
  NNModel model;

 private:
  void log(const std::string& text) const;
  bool sizeModel(const std::vector<image_sizes>& sizes, int channels);
  const float* readLastImage(const char* failureText);
  // The channel count and the buffer plan every prediction needs; false after reporting why.
  bool inputAccepted(int channels);
  bool failureInjected() const;
  template <typename Process>
  const float* predictInputs(int channels, Process process);

  std::map<int, float> pendingFloats;
  std::map<int, int> pendingInts;
  std::unordered_map<int, int> pendingInputs;
  std::unordered_map<int, bool> pendingDisabled;
};
