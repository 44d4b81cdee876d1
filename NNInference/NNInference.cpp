// NNInference
//
// Sections:
//   devices (rating, getOpenCLDeviceList, initialize, freeOpenCL, information)
//   model loading and sizing
//   prediction and pending settings
#include "NNInference.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {
const char* const kFile = "NNInference/NNInference";

// The platforms and their devices, asked for once per process: some drivers crash when two
// threads enumerate devices at the same time, and the answer does not change while we run.
struct PlatformScan {
  cl_uint platformCount = 0;
  cl_platform_id platforms[5] = {};
  cl_uint deviceCounts[5] = {};
  cl_device_id devices[5][5] = {};
};

// The threads of this process as the kernel counts them; 0 when that cannot be read.
int threadCount() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nThreads:");
  return line ? std::atoi(line + std::strlen("\nThreads:")) : 0;
}

// setenv may move the environment while another thread reads it (libjpeg calls getenv while a
// photo decodes): adding a variable can reallocate the array under the reader. So what we set
// is set at load time, and only while this is the process's one thread: before main in the
// programs, at dlopen in a host without threads yet (a host with threads keeps its environment).
//  - The CPU driver (PoCL) compiles every kernel twice by default: a generic version when the
//    program binary is read for our cache, and again at the first launch, specialised for its
//    work-group size. The second doubles a first run's compile time and lands only in the
//    driver's own cache, while the generic version runs our kernels as fast (measured on the
//    networks at 512 px and 3000 px). A value the user has set is kept.
//  - The driver itself sets HWLOC_PLUGINS_PATH to /dev/null when it starts its devices. Present
//    already, the variable is replaced in its slot instead of added, so that the array stays.
__attribute__((constructor)) void prepareDriverEnvironment() {
  if (threadCount() != 1) return;
  setenv("POCL_WORK_GROUP_SPECIALIZATION", "0", 0);
  setenv("HWLOC_PLUGINS_PATH", "/dev/null", 0);
}

const PlatformScan& platformScan() {
  static const PlatformScan scan = [] {
    PlatformScan result;
    if (clGetPlatformIDs(5, result.platforms, &result.platformCount) != CL_SUCCESS) result.platformCount = 0;
    result.platformCount = std::min<cl_uint>(result.platformCount, 5);
    for (cl_uint p = 0; p < result.platformCount; ++p) {
      cl_uint& count = result.deviceCounts[p];
      // A platform without devices answers CL_DEVICE_NOT_FOUND; that is not an error here.
      if (clGetDeviceIDs(result.platforms[p], CL_DEVICE_TYPE_ALL, 5, result.devices[p], &count) != CL_SUCCESS)
        count = 0;
      count = std::min<cl_uint>(count, 5);
    }
    return result;
  }();
  return scan;
}

std::string deviceString(cl_device_id device, cl_device_info what) {
  char text[200] = {};
  clGetDeviceInfo(device, what, sizeof text - 1, text, nullptr);
  return text;
}
}  // namespace

NNInference::~NNInference() { freeOpenCL(); }

void NNInference::startDriver() { platformScan(); }

void NNInference::log(const std::string& text) const {
  if (logging) addLineToTempLog(kEngineLogName, text);
}

// ---------------------------------------------------------------- devices

int NNInference::rateDevice(cl_device_type type, const std::string& name) {
  int rating = 0;
  if (type == CL_DEVICE_TYPE_GPU) {
    rating = 1000;
    if (name.find("Intel") != std::string::npos) rating /= 2;
  } else if (type == CL_DEVICE_TYPE_ACCELERATOR) {
    rating = 100;
  } else if (type == CL_DEVICE_TYPE_CPU) {
    rating = 1;
  }
  if (name.find("Microsoft Basic Render") != std::string::npos) rating -= 1000;
  return rating;
}

bool NNInference::keepDevice(cl_device_type type, int memoryMB) {
  return memoryMB > 1400 || type != CL_DEVICE_TYPE_GPU;
}

bool NNInference::getOpenCLDeviceList(std::vector<DEVICES>& list, int platformSkipMask) {
  list.clear();
  const PlatformScan& scan = platformScan();
  const cl_uint platformCount = scan.platformCount;
  std::copy(scan.platforms, scan.platforms + 5, platforms);
  log("Found platforms: " + std::to_string(platformCount));
  if (platformCount == 0) {
    NNreportError("No OpenCL platforms found.\nPlease install OpenCL drivers for your hardware");
    return false;
  }
  deviceInfo.clear();
  for (cl_uint p = 0; p < platformCount; ++p) {
    if (p < 31 && (platformSkipMask >> p & 1)) continue;
    const cl_device_id* ids = scan.devices[p];
    const cl_uint count = scan.deviceCounts[p];
    log("Found devices: " + std::to_string(count));
    char platformName[200] = {};
    clGetPlatformInfo(platforms[p], CL_PLATFORM_NAME, sizeof platformName - 1, platformName, nullptr);
    for (cl_uint d = 0; d < count; ++d) {
      DEVICES entry;
      entry.id = ids[d];
      std::memcpy(entry.platformName, platformName, sizeof entry.platformName);
      cl_device_type type = 0;
      cl_ulong memory = 0;
      clGetDeviceInfo(ids[d], CL_DEVICE_TYPE, sizeof type, &type, nullptr);
      clGetDeviceInfo(ids[d], CL_DEVICE_NAME, sizeof entry.deviceName - 1, entry.deviceName, nullptr);
      clGetDeviceInfo(ids[d], CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
      clGetDeviceInfo(ids[d], CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof entry.maxWorkGroupSize, &entry.maxWorkGroupSize,
                      nullptr);
      clGetDeviceInfo(ids[d], CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof entry.maxWorkItemSizes, entry.maxWorkItemSizes,
                      nullptr);
      entry.rating = rateDevice(type, entry.deviceName);
      entry.memoryMB = int(memory >> 20);
      log(std::string("Found device: ") + entry.deviceName + " Rating:" + std::to_string(entry.rating) +
          "  Memory:" + std::to_string(entry.memoryMB));
      if (!keepDevice(type, entry.memoryMB)) {
        NNreportError(std::string(entry.deviceName) + " GPU memory of " + std::to_string(entry.memoryMB) +
                      "MB is less than 1.5GB, skipped.\n");
        log("GPU memory is less than 1.5GB, skipped.");
        continue;
      }
      list.push_back(entry);
    }
  }
  deviceCount = int(list.size());
  if (list.empty()) NNreportError("No suitable devices found.");
  // Stable, so that a device index keeps its meaning between runs.
  std::stable_sort(list.begin(), list.end(), [](const DEVICES& a, const DEVICES& b) { return a.rating > b.rating; });
  for (size_t i = 0; i < list.size(); ++i)
    log("Device " + std::to_string(i) + ": " + list[i].deviceName + " Rating:" + std::to_string(list[i].rating) +
        "  Memory:" + std::to_string(list[i].memoryMB));
  return true;
}

bool NNInference::initialize(int index, bool loggingOn, std::string owner, int platformSkipMask) {
  if (context || queue) freeOpenCL();
  logging = loggingOn;
  ownerName = owner;
  deviceIndex = index;
  if (logging) {
    globalLogging = true;
    log("***************Initializing NNInference ******************");
  }
  std::vector<DEVICES> list;
  if (!getOpenCLDeviceList(list, platformSkipMask)) return false;
  if (index < 0 || index >= int(list.size())) {
    NNreportError("All devices failed for " + ownerName + ": " + std::to_string(index) +
                  "\nPlease install or update OpenCL drivers for your hardware\n");
    return false;
  }
  log("Using device " + std::to_string(index));
  const DEVICES& chosen = list[size_t(index)];
  device = chosen.id;
  const std::string vendor = deviceString(device, CL_DEVICE_VENDOR);
  deviceTitle = vendor + " - " + chosen.deviceName;
  oclErrorPrefix = ownerName + " " + vendor + " - " + chosen.deviceName;
  deviceInfo = vendor + " - " + chosen.deviceName + "\n" + "Memory size: " + std::to_string(chosen.memoryMB) + " MB" +
               "\n" + "Max work group size: " + std::to_string(chosen.maxWorkGroupSize) + "\n" +
               "Max work item size: " + std::to_string(chosen.maxWorkItemSizes[0]) + "/" +
               std::to_string(chosen.maxWorkItemSizes[1]) + "/" + std::to_string(chosen.maxWorkItemSizes[2]) + "\n" +
               "Number of devices: " + std::to_string(list.size());

  cl_int status = CL_SUCCESS;
  context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
  oclCheck(status, kFile, __LINE__);
  log("Created Context: " + std::to_string(status));
  if (status != CL_SUCCESS) {
    context = nullptr;
    return false;
  }
  queue = clCreateCommandQueue(context, device, 0, &status);
  oclCheck(status, kFile, __LINE__);
  log("Created queue: " + std::to_string(status));
  if (status != CL_SUCCESS) queue = nullptr;
  initialized = status == CL_SUCCESS;
  return initialized;
}

void NNInference::freeOpenCL() {
  model.unload();
  modelLoaded = false;
  if (queue) {
    clFlush(queue);
    clFinish(queue);
    oclCheck(clReleaseCommandQueue(queue), kFile, __LINE__);
  }
  if (context) oclCheck(clReleaseContext(context), kFile, __LINE__);
  queue = nullptr;
  context = nullptr;
  initialized = false;
  model.imagesReady = false;
}

std::string NNInference::getNNEngineInformation(int* count) {
  if (count) *count = deviceCount;
  return deviceInfo + "\nMemory needed: " + std::to_string(model.getImagesMemorySize() >> 20) + " Mb";
}

// ---------------------------------------------------------------- model loading and sizing

bool NNInference::loadModelFromMemory(const void* data, size_t size) {
  if (!data || !context) return false;
  std::istringstream stream(std::string(static_cast<const char*>(data), size));
  if (logging) model.logFileName = kEngineLogName;
  // Pending settings name layers of the previous model.
  pendingFloats.clear();
  pendingInts.clear();
  pendingInputs.clear();
  pendingDisabled.clear();
  const bool loaded = model.loadModelFromStream(context, device, stream);
  modelLoaded = loaded;  // a failed read has unloaded any earlier model
  log("loadModel: " + std::to_string(loaded ? 1 : 0) + "  ModelSize:" + std::to_string(size));
  return loaded;
}

void NNInference::setBufferSharing(bool on) {
  if (model.bufferSharing == on) return;
  model.bufferSharing = on;
  model.imagesReady = false;
}

bool NNInference::sizeModel(const std::vector<image_sizes>& sizes, int channels) {
  model.setInputsSizes(sizes);
  const bool sized = model.calculateImageSizes(context, device, channels);
  if (!sized) {
    ldxErrorCallback(oclErrorLog);
    oclErrorLog.clear();
  }
  model.invalidateAll();
  return sized;
}

bool NNInference::allocate(int width, int height, int channels) {
  if (!context || !device) return false;
  if (model.imagesReady && width == model.sizedWidth && height == model.sizedHeight) return true;
  const int expected = model.getInputChannelCount(0);
  if (channels != expected) {
    ldxErrorCallback("NNInference error in allocate: input channels mismatch: got " + std::to_string(channels) +
                     " expected " + std::to_string(expected));
    return false;
  }
  if (width <= 0 || height <= 0) {
    ldxErrorCallback("NNInference error in allocate: invalid size " + std::to_string(width) + "x" +
                     std::to_string(height));
    return false;
  }
  return sizeModel({image_sizes{width, height, channels}}, channels);
}

bool NNInference::allocateDifferentSizes(std::vector<image_sizes> sizes, bool) {
  if (!context || !device || sizes.empty()) return false;
  if (model.imagesReady && sizes[0].width == model.sizedWidth && sizes[0].height == model.sizedHeight) return true;
  const int expected = model.getInputChannelCount(0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i].channels != expected) {
      ldxErrorCallback("NNInference error in allocateDifferentSizes: input " + std::to_string(i) +
                       " channels mismatch: got " + std::to_string(sizes[i].channels) + " expected " +
                       std::to_string(expected));
      return false;
    }
    if (sizes[i].width <= 0 || sizes[i].height <= 0) {
      ldxErrorCallback("NNInference error in allocateDifferentSizes: invalid size of input " + std::to_string(i));
      return false;
    }
  }
  if (sizes.size() != 1 && int(sizes.size()) != model.inputsCount) {
    ldxErrorCallback("NNInference error in allocateDifferentSizes: " + std::to_string(sizes.size()) + " sizes for " +
                     std::to_string(model.inputsCount) + " inputs");
    return false;
  }
  const int channels = sizes[0].channels;
  return sizeModel(sizes, channels);
}

// ---------------------------------------------------------------- prediction and pending settings

bool NNInference::failureInjected() const {
  const char* list = std::getenv("LUMADERMIX_NN_FAIL_DEVICE");
  if (!list) return false;
  std::stringstream entries(list);
  for (std::string entry; std::getline(entries, entry, ',');)
    if (!entry.empty() && std::atoi(entry.c_str()) == deviceIndex) return true;
  return false;
}

void NNInference::setArgumentsToModel() {
  const int layerCount = int(model.layers.size());
  for (const auto& [key, value] : pendingFloats)
    if (key / 16 < layerCount) model.setLayerArgumentsFloat(key / 16, key % 16, value);
  for (const auto& [key, value] : pendingInts)
    if (key / 16 < layerCount) model.setLayerArgumentInt(key / 16, value);
}

void NNInference::setLayerDisabled() {
  for (const auto& [index, disabled] : pendingDisabled) {
    if (index < 0 || index >= int(model.layers.size())) continue;
    NNLayer& layer = *model.layers[size_t(index)];
    if (layer.disabled == disabled) continue;
    // A folded concatenation has no buffer of its own: the plan changes with the flag.
    if (model.folded(index)) model.imagesReady = false;
    // Invalidate while the layer counts as disabled, so that its readers are invalidated too
    // in both directions of the change.
    if (disabled) layer.disabled = true;
    model.invalidateLayer(index);
    layer.disabled = disabled;
  }
}

void NNInference::setLayerInputsToModel() {
  for (const auto& [key, link] : pendingInputs)
    if (key / 16 < int(model.layers.size())) model.setLayerInput(key / 16, key % 16, link);
}

const float* NNInference::readLastImage(const char* failureText) {
  if (model.images.empty()) return nullptr;
  NNImage& last = *model.images.back();
  if (!last.readFromGPU(queue)) {
    if (failureText) ldxErrorCallback(failureText + oclErrorLog);
    return nullptr;
  }
  return last.hostData();
}

bool NNInference::inputAccepted(int channels) {
  if (channels != model.getInputChannelCount(0)) {
    ldxErrorCallback("NNInference predict error - input channel count mismatch");
    return false;
  }
  if (!model.imagesReady) {
    ldxErrorCallback("predict before calculateImagesSizes");
    return false;
  }
  return true;
}

const float* NNInference::predict(const float* data, int width, int height, int channels, bool debug) {
  if (!device || !queue || !data) return nullptr;
  if (!inputAccepted(channels)) return nullptr;
  // The data is read as one image of the sized input size; any other size would be read out of bounds.
  if (width != model.sizedWidth || height != model.sizedHeight) {
    ldxErrorCallback("NNInference predict error - input size " + std::to_string(width) + "x" + std::to_string(height) +
                     " differs from the allocated " + std::to_string(model.sizedWidth) + "x" +
                     std::to_string(model.sizedHeight));
    return nullptr;
  }
  try {
    setArgumentsToModel();
    setLayerDisabled();
    setLayerInputsToModel();
    // A changed input link needs a new buffer plan before the run.
    if (!model.imagesReady && !sizeModel(model.sizes, channels)) return nullptr;

    const float* result = nullptr;
    if (failureInjected()) {
      NNreportError("Diagnostic failure on device " + std::to_string(deviceIndex) + " (LUMADERMIX_NN_FAIL_DEVICE)");
    } else if (model.processImage(queue, data, debug)) {
      log("Going to read from gpu");
      result = readLastImage("Failed to read resulting image from GPU: ");
      log("predict finished: " + std::to_string(result ? 1 : 0));
      return result;
    }
    log("Processing failed:" + oclErrorLog);
    ldxErrorCallback("Processing failed: " + oclErrorLog);
    log("predict finished: 0");
    return nullptr;
  } catch (const std::exception&) {
    log("predict exception");
    ldxErrorCallback("OpenCL Predict Exception!");
    return nullptr;
  }
}

// The checks and failure handling shared by the multi-input entries; `process` runs the model.
template <typename Process>
const float* NNInference::predictInputs(int channels, Process process) {
  if (!inputAccepted(channels)) return nullptr;
  try {
    if (!failureInjected() && process()) return readLastImage(nullptr);
    log("Processing failed:" + oclErrorLog);
    return nullptr;
  } catch (const std::exception&) {
    log("predict exception");
    ldxErrorCallback("OpenCL Predict Exception!");
    return nullptr;
  }
}

const float* NNInference::predict2Inputs(image_template<float> a, const float* b, bool debug) {
  if (!device || !queue || !a.data || !b) return nullptr;
  return predictInputs(a.numChannels, [&] { return model.process2Inputs(queue, a.data, b, debug); });
}

const float* NNInference::predict3Inputs(image_template<float> a, image_template<float> b, image_template<float> c,
                                         bool debug) {
  if (!device || !queue || !a.data || !b.data || !c.data) return nullptr;
  return predictInputs(a.numChannels, [&] { return model.process3Inputs(queue, a.data, b.data, c.data, debug); });
}
