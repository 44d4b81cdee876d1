// NNModel: a loaded network: its layers in file order, one image per layer, the one
// OpenCL program all layer kernels live in, and the run over the layers.
//
// Sections of NNModel.cpp:
//   reading (loadModelFromStream, unload)
//   sizing (setInputsSizes, calculateImageSizes) and buffer sharing (manageColocations)
//   compilation (compileKernels, createProgram) and the binary cache
//   execution (processImage*, processLayers, settings that invalidate results)
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "NNImage.h"
#include "NNLayer.h"
#include "image_template.h"

class NNModel {
 public:
  NNModel() = default;
  ~NNModel();
  NNModel(const NNModel&) = delete;
  NNModel& operator=(const NNModel&) = delete;

  // --- Reading ---
  bool loadModelFromStream(cl_context context, cl_device_id device, std::istream& stream);
  // Deletes the layers and images and releases the program.
  void unload();

  // --- Sizing and buffer sharing ---
  void setInputsSizes(std::vector<image_sizes> inputSizes);
  bool calculateImageSizes(cl_context context, cl_device_id device, int inputChannels);
  void manageColocations();
  size_t getImagesMemorySize() const;
  void freeImages();
  int getInputChannelCount(int input) const;

  // --- Compilation ---
  bool compileKernels(cl_context context, cl_device_id device, bool strideOffsetMode);
  bool createProgram(const std::string& text, cl_context context, cl_device_id device);
  bool loadPrecompiledKernelFromFile(const std::string& path, cl_context context, cl_device_id device);
  bool buildProgram(cl_device_id device);
  // "<private cache folder>/ailayers_<device name, non-alphanumerics as _>_<hash>.tmp", the hash
  // taken over the driver version, the build options and the program text; "" without the folder.
  static std::string cacheFilePath(const std::string& deviceName, const std::string& driverVersion,
                                   const std::string& programText);
  // Programs built from source by this process (cache hits do not count); for tests and tools.
  static int sourceBuildCount();

  // --- Execution ---
  bool processImage(cl_command_queue queue, const float* input, bool debug);
  bool process2Inputs(cl_command_queue queue, const float* a, const float* b, bool debug);
  bool process3Inputs(cl_command_queue queue, const float* a, const float* b, const float* c, bool debug);
  bool processLayers(cl_command_queue queue, bool debug);
  image_template<float> getOutputBuffer2(cl_command_queue queue, int index);
  // Reads back the output of any layer (tools and tests); empty when out of range or unreadable.
  image_template<float> readLayerOutput(cl_command_queue queue, int layer);

  // Setters for the host's run-time changes; each invalidates the layer when the value changes.
  // Out-of-range indices throw std::out_of_range.
  void setLayerArgumentsFloat(int layer, int index, float value);
  void setLayerArgumentInt(int layer, int value);
  void setLayerInput(int layer, int slot, int link);
  void invalidateLayer(int layer);
  void invalidateAll();
  // Whether the last sizing pass folded the layer into a concatenation's reader, either side.
  bool folded(int layer) const;

  // --- State ---
  std::vector<std::unique_ptr<NNLayer>> layers;
  std::vector<std::unique_ptr<NNImage>> images;
  std::vector<image_sizes> sizes;
  std::vector<int> outputImageIndices;
  int layerCount = 0;
  int inputsCount = 1;
  int timestamp = 0;
  int strideOffsetMode = 0;
  int allocatedImages = 0;
  bool imagesReady = false;
  int sizedWidth = 0, sizedHeight = 0;
  std::string logFileName;  // empty unless engine logging is on
  std::string modelName;    // heads "Error processing layer" reports
  cl_program program = nullptr;
  // Off: programs are neither read from nor written to the compiled-program cache.
  bool useBinaryCache = true;
  // Off: every layer keeps its own buffer (reference runs, diagnosis of sharing faults).
  bool bufferSharing = true;
  // On: every layer waits for its kernels, so each layer's runTimeMs is its own run time
  // (profiling; it costs the overlap of host and device work).
  bool timeLayers = false;
  int runCount = 0;
  double runTimeMs = 0;

 private:
  bool failLoad(const std::string& message);
  void saveProgramBinary(const std::string& path);
  bool readHeader(std::istream& stream);
  bool readLayer(std::istream& stream, int index, cl_context context, cl_device_id device);
  bool sizeLayer(int index, NNLayer* inbound[kMaxInbound], int& inputSlot, int inputChannels, cl_context context);
  bool buffersFit(cl_device_id device) const;
  bool createImageBuffers(cl_context context);
  int chainRoot(int layer) const;
  bool chainFullyConsumed(int layer) const;
  bool sharesBuffers(int layer) const;      // has a buffer-backed result
  bool resultOverwritten(int layer) const;  // a later layer writes into the same buffer
  void placeInBuffer(int layer, int owner, int root, const char* kind);
  void foldConcatenations();
  bool runLayer(int index, cl_command_queue queue);
  void log(const std::string& text) const;
};
