// NNModel
//
// Sections:
//   reading (loadModelFromStream, unload)
//   sizing (setInputsSizes, calculateImageSizes)
//   buffer sharing (foldConcatenations, manageColocations)
//   compilation (compileKernels, createProgram, buildProgram) and the binary cache
//   execution (processImage*, processLayers, getOutputBuffer2)
//   run-time settings and result invalidation
#include "NNModel.h"
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "atomic_file.h"
#include "MemoryBudget.h"
#include "NNKernelSources.h"
#include "NNOperation.h"
#include "private_folder.h"

namespace {
const char* const kFile = "NNInference/NNModel";
// Files that start with this magic have a versioned header; files without it start directly with
// the layer count.
constexpr int32_t kMagic = fourCC("NNin");
// From version 5, this word must follow the list of output indices.
constexpr int32_t kLayersMarker = fourCC("LAYS");
// These options are also part of the cache key, so changing them changes the cache file name.
const char* const kBuildOptions =
    " -cl-denorms-are-zero -cl-no-signed-zeros -cl-unsafe-math-optimizations -cl-finite-math-only";

// Counts compilations from source across all models in the process; programs loaded from the
// binary cache do not add to it.
std::atomic<int> sourceBuilds{0};

// Operations without a registered factory become plain NNLayer objects.
std::unique_ptr<NNLayer> createLayer(int32_t operation) {
  const NNOperation* row = findOperation(operation);
  if (row && row->create) return row->create(operation);
  return std::make_unique<NNLayer>(operation);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string deviceText(cl_device_id device, cl_device_info what) {
  // The buffer starts zeroed and the query may fill at most 255 bytes, so the text always keeps a
  // terminating zero.
  char text[256] = {};
  clGetDeviceInfo(device, what, sizeof text - 1, text, nullptr);
  return text;
}

std::string deviceName(cl_device_id device) { return deviceText(device, CL_DEVICE_NAME); }

// The driver's own version and the OpenCL version it offers for the device.
std::string driverVersion(cl_device_id device) {
  return deviceText(device, CL_DRIVER_VERSION) + " " + deviceText(device, CL_DEVICE_VERSION);
}

// FNV-1a: stable across runs and builds, which the cache file name needs.
template <typename Bytes>
uint64_t textHash(const Bytes& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A cache file is the program binary followed by a trailer: its length, its hash and a
// marker. Drivers may crash on a damaged binary, so only an intact one is handed over.
constexpr char kTrailerMarker[4] = {'L', 'M', 'C', 'B'};
// The trailer holds an 8-byte length, an 8-byte hash and a 4-byte marker, 20 bytes in all.
constexpr size_t kTrailerSize = 8 + 8 + 4;

// Both words are written least significant byte first, and the hash covers only the binary. For
// example, a 1000-byte binary becomes a 1020-byte file whose bytes 1000 to 1007 encode 1000.
void appendTrailer(std::vector<unsigned char>& bytes) {
  const uint64_t length = bytes.size(), hash = textHash(bytes);
  for (uint64_t value : {length, hash})
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  bytes.insert(bytes.end(), kTrailerMarker, kTrailerMarker + 4);
}

// Strips the trailer; false when the file is not an intact cache file.
bool removeTrailer(std::vector<unsigned char>& bytes) {
  // A file no longer than the trailer cannot hold a binary.
  if (bytes.size() <= kTrailerSize) return false;
  const size_t length = bytes.size() - kTrailerSize;
  auto word = [&](size_t at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(bytes[at + size_t(i)]) << (8 * i);
    return value;
  };
  // The marker and the stored length are checked before the whole binary is hashed.
  if (std::memcmp(&bytes[length + 16], kTrailerMarker, 4) != 0 || word(length) != length) return false;
  const uint64_t hash = word(length + 8);
  // The trailer is cut off before hashing, so the hash is recomputed over the same bytes
  // appendTrailer hashed.
  bytes.resize(length);
  return textHash(bytes) == hash;
}

// A layer's source with its kernel name ("kernel7", also in "kernel7_2") blanked out; a longer
// name such as "kernel71" is left alone.
std::string withoutKernelName(std::string source, const std::string& name) {
  // Searching resumes one character after each match. The one-byte replacement keeps later matches
  // at the same positions. Blanking the name lets compileKernels recognise two layers whose
  // sources differ only in their kernel names.
  for (size_t at = source.find(name); at != std::string::npos; at = source.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end < source.size() && std::isdigit(static_cast<unsigned char>(source[end]))) continue;
    source.replace(at, name.size(), "\x01");
  }
  return source;
}

// A program binary of a whole model is a few megabytes; a larger file is not ours.
constexpr size_t kMaxCacheFileBytes = size_t(256) << 20;
}  // namespace

// unload clears the images. The assert checks that the shared allocatedImages counter, passed to
// every NNImage, has returned to zero.
NNModel::~NNModel() {
  unload();
  assert(allocatedImages == 0 && "allocatedImages == 0: an image kept its buffer past the model");
}

void NNModel::log(const std::string& text) const {
  if (!logFileName.empty()) addLineToTempLog(logFileName, text);
}

// ---------------------------------------------------------------- reading

bool NNModel::failLoad(const std::string& message) {
  // The partly read model is dropped, so a failed load leaves no layers and no program behind.
  unload();
  NNreportError(message);
  return false;
}

// The program is released and its handle cleared, so a later createProgram does not release it
// again.
void NNModel::unload() {
  layers.clear();
  freeImages();
  layerCount = 0;
  imagesReady = false;
  if (program) oclCheck(clReleaseProgram(program), kFile, __LINE__);
  program = nullptr;
}

// Reads the header up to and including the layer count (and, from version 5, the
// output list and its marker). False after reporting the reason.
bool NNModel::readHeader(std::istream& stream) {
  // These defaults hold for files without the magic word: one input, version 0 and no declared
  // outputs.
  timestamp = 0;
  layerCount = 0;
  modelFileVersion = 0;
  inputsCount = 1;
  strideOffsetMode = 0;
  outputImageIndices.clear();

  int32_t word = 0;
  try {
    word = readInt32(stream);
  } catch (const ModelTruncatedError&) {
    // Only an empty stream ends here; a truncation later in the header throws to
    // loadModelFromStream.
    return failLoad("Fatal NN error: Model has 0 size");
  }
  if (word == kMagic) {
    modelFileVersion = readInt32(stream);
    // Versions below 3 carry no timestamp word and get a fixed value. From version 3, the fourth
    // word is the input count only from version 4 on.
    if (modelFileVersion < 3) {
      timestamp = 19000;
    } else {
      timestamp = readInt32(stream);
      const int32_t fourth = readInt32(stream);
      if (modelFileVersion >= 4) inputsCount = fourth;
      strideOffsetMode = readInt32(stream);
      // These two header words are read and discarded.
      readInt32(stream);
      readInt32(stream);
    }
    // With the magic header, the layer count follows it; without it, the first word already was
    // the count.
    word = readInt32(stream);
  }
  layerCount = word;
  if (layerCount == 0) return failLoad("Fatal NN error: No layers in model");
  // A network has at least one input and never thousands; anything else is a damaged header
  // (sizing gives every declared input a size of its own).
  if (inputsCount < 1 || inputsCount > (1 << 16))
    return failLoad("Fatal NN error: File corrupt: " + std::to_string(inputsCount) + " inputs declared");
  if (modelFileVersion >= 5) {
    const int32_t outputCount = readInt32(stream);
    for (int32_t i = 0; i < outputCount; ++i) outputImageIndices.push_back(readInt32(stream));
    // The marker confirms that the output list was read with the right length.
    if (readInt32(stream) != kLayersMarker) return failLoad("Fatal NN error: File corrupt");
  }
  return true;
}

// Each layer is named after its index, and its kernel source uses that name. inboundLayers keeps
// the file's links. runInbound starts as a copy, which foldConcatenations may later rewire.
bool NNModel::readLayer(std::istream& stream, int index, cl_context context, cl_device_id device) {
  const std::string name = "kernel" + std::to_string(index);
  std::array<int32_t, kMaxInbound> links;
  for (int32_t& link : links) link = readInt32(stream);
  const int32_t operation = readInt32(stream);

  std::unique_ptr<NNLayer> layer = createLayer(operation);
  layer->inboundLayers = links;
  layer->runInbound = links;
  // loadKernel runs after the stream data is read, so it can override inPlace and kernelDimensions
  // set while loading, as the reshape layer does.
  layer->loadLayerFromStream(stream, name, context, device, kdWidthHeight);
  layer->loadKernel(context, device, name);
  // The layer is stored before its links are checked. On a bad link, failLoad clears every layer
  // anyway.
  layers.push_back(std::move(layer));

  // A link must name an earlier layer: sizing and execution walk the layers in file order.
  for (int32_t link : links)
    if (link < -1 || link >= index)
      return failLoad("Fatal NN error: load layer error, model corrupt:" + std::to_string(index));
  return true;
}

// A missing context or device returns false without reporting an error.
bool NNModel::loadModelFromStream(cl_context context, cl_device_id device, std::istream& stream) {
  if (!context || !device) return false;
  unload();
  try {
    if (!readHeader(stream)) return false;
  } catch (const std::exception&) {
    return failLoad("Fatal NN error: Model truncated");
  }
  for (int i = 0; i < layerCount; ++i) {
    // A file that ends between layers is reported as truncated before any read is tried.
    if (stream.peek() == std::char_traits<char>::eof()) return failLoad("Fatal NN error: Model truncated");
    try {
      if (!readLayer(stream, i, context, device)) return false;
    } catch (const ModelTruncatedError&) {
      return failLoad("Fatal NN error: Model truncated");
    } catch (const std::exception&) {
      return failLoad("Fatal NN error: load layer exception:" + std::to_string(i));
    }
  }
  return true;
}

// ---------------------------------------------------------------- sizing

void NNModel::setInputsSizes(std::vector<image_sizes> inputSizes) {
  // A single size is copied to every input. For example, three inputs and one 640 × 480 size give
  // three 640 × 480 entries.
  if (inputSizes.size() == 1 && inputsCount >= 2) {
    sizes.assign(size_t(inputsCount), inputSizes[0]);
    return;
  }
  // Otherwise there must be exactly one size per declared input; only the assert checks this.
  assert(int(inputSizes.size()) == inputsCount && "inputsCount == sizes.size(): give one size or one per input");
  sizes = std::move(inputSizes);
}

void NNModel::freeImages() { images.clear(); }

// Walks the layers while counting oeInput layers. Once `input` of them have passed, it returns the
// output channel count of the first layer with a positive count. It returns 3 when no such layer
// follows.
int NNModel::getInputChannelCount(int input) const {
  int k = input;
  for (const auto& layer : layers) {
    if (k == 0 && layer->output_channels > 0) return layer->output_channels;
    if (layer->operation == oeInput) --k;
  }
  return 3;
}

// The generic sizing path, used when a layer's own calculateOutputSize returns false. Rows with a
// source take the next entry of sizes and advance inputSlot only when they consume it. Every other
// layer takes its size from the images of its run-time inputs.
bool NNModel::sizeLayer(int i, NNLayer* inbound[kMaxInbound], int& inputSlot, int inputChannels, cl_context context) {
  NNLayer& layer = *layers[size_t(i)];
  const int32_t op = layer.operation;
  const NNOperation* row = layer.operationRow;
  LayerSizing sizing;
  sizing.index = i;
  sizing.context = context;
  if (row && row->source) {
    sizing.nextInput = inputSlot < int(sizes.size()) ? &sizes[size_t(inputSlot)] : nullptr;
    sizing.inputChannels = inputChannels;
    const bool ok = row->shape(layer, sizing);
    if (sizing.tookInput) ++inputSlot;
    return ok;
  }
  if (!inbound[0]) {
    NNreportError("Input not connected for layer " + std::to_string(i));
    return false;
  }
  // Sizes are read from the images of runInbound. For a folded convolution, those are the
  // concatenation's two parts rather than the concatenation itself.
  const NNImage& a = *images[size_t(layer.runInbound[0])];
  const NNImage* b = inbound[1] ? images[size_t(layer.runInbound[1])].get() : nullptr;
  // A convolution with a second input reads the concatenation of both (see foldConcatenations);
  // only the blocked kernel can, and only two.
  const bool concatenated = b && op == oeConv2D;
  if (concatenated && (!layer.runsBlocked() || inbound[2])) {
    NNreportError(std::to_string(i) + ": convolution with more inputs than it can read: the network file is damaged");
    return false;
  }
  // For a folded convolution, the channels of both parts add up: parts of 16 and 8 channels are
  // read as 24.
  const int channelsRead = a.channels + (concatenated ? b->channels : 0);
  layer.source_image_width = a.width;
  layer.source_image_height = a.height;
  // A mismatch is always reported, but it is fatal only for rows whose weights fix the input
  // channel count. Otherwise the count actually read replaces the loaded one.
  if (layer.source_image_channels != 0 && layer.source_image_channels != channelsRead) {
    NNreportError(std::to_string(i) + ": " + fourCCText(op) + " Convolution channels mismatch!!!\n");
    // Weights sized for other channels would be read out of bounds.
    if (row && row->fixedInputChannels) return false;
  }
  // A dense layer's source_image_channels holds the flattened input length its weights were read
  // for, so it is kept.
  if (op != oeDense) layer.source_image_channels = channelsRead;
  layer.source_image_2_channels = b ? b->channels : 0;
  if (b && row && row->samePixels && (a.width != b->width || a.height != b->height)) {
    // The kernels index both inputs with the output's pixel index.
    NNreportError("Image sizes mismatch " + std::to_string(i));
    return false;
  }
  sizing.width = a.width;
  sizing.height = a.height;
  // The stride divides with integer truncation before the row's shape function runs. For example,
  // 65 × 48 at stride 2 becomes 32 × 24.
  if (layer.strides > 0) {
    sizing.width /= layer.strides;
    sizing.height /= layer.strides;
  }
  // An unknown operation is reported, but sizing continues with the strided input size.
  if (!row || !row->shape) {
    NNreportError("NNModel Unknown layer in calculateImageSizes");
  } else if (!row->shape(layer, sizing)) {
    return false;
  }
  layer.output_image_width = sizing.width;
  layer.output_image_height = sizing.height;
  return true;
}

// Fixed order: reset the per-layer counters, fold concatenations, then size every layer in file
// order with one image per layer. After that come kernel compilation, buffer sharing, the memory
// check and buffer creation. manageColocations needs the reader counts and element counts gathered
// here. buffersFit needs the allocatedSize values that manageColocations sets, and buffers are
// created only after both have run.
bool NNModel::calculateImageSizes(cl_context context, cl_device_id device, int inputChannels) {
  freeImages();
  imagesReady = false;
  for (auto& layer : layers) {
    // Counts and chains describe one sizing pass; a second pass starts from scratch.
    layer->consumers = layer->consumed = 0;
    layer->colocationIndex = -1;
    layer->sizeError.clear();
    layer->cacheValid = false;
  }
  foldConcatenations();
  int inputSlot = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    NNLayer& layer = *layers[i];
    // A folded concatenation gets an empty image, so images stays index-aligned with layers. With
    // zero elements, it never receives a buffer.
    if (layer.foldedInto >= 0) {
      images.push_back(std::make_unique<NNImage>(0, 0, 0, false, &allocatedImages));
      continue;
    }
    NNLayer* inbound[kMaxInbound] = {};
    for (int s = 0; s < kMaxInbound; ++s) {
      const int link = layer.runInbound[size_t(s)];
      if (link < 0) continue;
      inbound[s] = layers[size_t(link)].get();
      // Reader counts are gathered here and later consumed by manageColocations; the reset above
      // keeps a second pass from doubling them.
      inbound[s]->consumers += 1;
    }
    // A layer with its own sizing reports its errors through sizeError; a false return falls back
    // to the generic path.
    if (layer.calculateOutputSize(inbound)) {
      if (!layer.sizeError.empty()) {
        NNreportError(layer.sizeError);
        return false;
      }
    } else if (!sizeLayer(int(i), inbound, inputSlot, inputChannels, context)) {
      return false;
    }
    if (!plausibleSize(int(i), layer.operation, layer.output_image_width, layer.output_image_height,
                       layer.output_channels))
      return false;
    images.push_back(std::make_unique<NNImage>(layer.output_image_width, layer.output_image_height,
                                               layer.output_channels, false, &allocatedImages));
  }
  if (!compileKernels(context, device, strideOffsetMode != 0)) {
    NNreportError("Error compiling kernels!");
    return false;
  }
  manageColocations();
  if (!buffersFit(device)) return false;
  imagesReady = createImageBuffers(context);
  if (!imagesReady) return false;
  // The size of the first input is kept as the size this model was prepared for.
  sizedWidth = sizes.empty() ? 0 : sizes[0].width;
  sizedHeight = sizes.empty() ? 0 : sizes[0].height;
  return true;
}

// Each layer's output is bounded on its own, but a damaged file can chain many large layers:
// the shared buffers together must fit the device's memory, and on a device that uses this
// machine's memory, what the system can give us now.
bool NNModel::buffersFit(cl_device_id device) const {
  // Only images that own a buffer take memory, each at its allocatedSize in floats. For example,
  // owners of 1,000,000 and 500,000 elements need 6,000,000 bytes.
  uint64_t needed = 0;
  for (const auto& image : images)
    if (image->ownsBuffer) needed += uint64_t(image->allocatedSize) * sizeof(float);
  if (!device) return true;
  cl_ulong deviceMemory = 0;
  cl_device_type type = 0;
  clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof deviceMemory, &deviceMemory, nullptr);
  clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  uint64_t limit = deviceMemory;
  const uint64_t hostMemory = imageio::availableMemory();
  // For a CPU device, the limit is the smaller of the device memory and the host memory available
  // now. A reported value of 0 means unknown and is not used as a limit.
  if ((type & CL_DEVICE_TYPE_CPU) && hostMemory != 0 && (limit == 0 || hostMemory < limit)) limit = hostMemory;
  if (limit == 0 || needed <= limit) return true;
  NNreportError("The network's buffers for this input need " + std::to_string(needed >> 20) + " MB; the device has " +
                std::to_string(limit >> 20) + " MB: the input is too large or the network file is damaged");
  return false;
}

// Images are handled in layer order. A non-owning image copies the handle of its colocation
// target, which is an earlier layer whose handle this loop has already set.
bool NNModel::createImageBuffers(cl_context context) {
  bool ok = true;
  for (size_t i = 0; i < images.size(); ++i) {
    NNImage& image = *images[i];
    const NNLayer& layer = *layers[i];
    image.logName = logFileName;
    if (!image.ownsBuffer) {
      if (layer.colocationIndex >= 0) image.buffer = images[size_t(layer.colocationIndex)]->buffer;
      continue;
    }
    if (!context || image.buffer) continue;
    log("Allocating CL:layer " + std::to_string(i) + ", image index " + std::to_string(layer.colocationIndex) +
        ", allocated size " + std::to_string(image.allocatedSize) + ", current image size " +
        std::to_string(image.elementCount()));
    // A failed allocation does not stop the loop; the result is false if any buffer failed.
    ok = image.createBuffer(context, unsigned(image.allocatedSize)) && ok;
  }
  return ok;
}

// Counts the current element count of each buffer-owning image, not its possibly larger
// allocatedSize.
size_t NNModel::getImagesMemorySize() const {
  size_t total = 0;
  for (const auto& image : images)
    if (image->ownsBuffer) total += image->elementCount() * sizeof(float);
  return total;
}

// ---------------------------------------------------------------- buffer sharing

// A two-input concatenation whose only reader is a blocked convolution is never written: the
// convolution reads both its inputs (runInbound), which saves the copy and its buffer. With
// buffer sharing off every layer keeps its own result to be read back, so nothing folds.
void NNModel::foldConcatenations() {
  // Counts readers per layer: one per entry in the output list and one per link of every layer. A
  // concatenation is folded only when its count is exactly 1.
  std::vector<int> readers(layers.size(), 0);
  for (int index : outputImageIndices)
    if (index >= 0 && index < int(layers.size())) readers[size_t(index)] += 1;
  for (auto& layer : layers) {
    // runInbound is reset to the file's links on every call, so an earlier fold does not persist
    // into a new sizing pass.
    layer->runInbound = layer->inboundLayers;
    layer->foldedInto = -1;
    for (int link : layer->inboundLayers)
      if (link >= 0) readers[size_t(link)] += 1;
  }
  if (!bufferSharing) return;
  for (int i = 0; i < int(layers.size()); ++i) {
    NNLayer& conv = *layers[size_t(i)];
    const int j = conv.inboundLayers[0];
    // The reader must run blocked, be enabled, read a layer through its first slot and have
    // nothing in its second slot.
    if (!conv.runsBlocked() || conv.disabled || j < 0 || conv.inboundLayers[1] >= 0) continue;
    NNLayer& concat = *layers[size_t(j)];
    const auto& parts = concat.inboundLayers;
    // The concatenation must be enabled, have exactly two parts and have the convolution as its
    // only reader.
    if (concat.operation != oeConcatenate || concat.disabled || readers[size_t(j)] != 1 || parts[0] < 0 ||
        parts[1] < 0 || parts[2] >= 0)
      continue;
    conv.runInbound.fill(-1);
    conv.runInbound[0] = parts[0];
    conv.runInbound[1] = parts[1];
    concat.runInbound.fill(-1);
    concat.foldedInto = i;
  }
}

// True on both sides of a fold: the concatenation that never runs, and the reader whose runInbound
// was rewired.
bool NNModel::folded(int layer) const {
  const NNLayer& l = *layers[size_t(layer)];
  return l.foldedInto >= 0 || l.runInbound != l.inboundLayers;
}

// Follows colocation links to the layer that owns the buffer. For example, 5 → 3 → 1, with layer 1
// at -1, gives root 1.
int NNModel::chainRoot(int layer) const {
  while (layers[size_t(layer)]->colocationIndex >= 0) layer = layers[size_t(layer)]->colocationIndex;
  return layer;
}

// True only when every layer along the chain has had all of its readers run.
bool NNModel::chainFullyConsumed(int layer) const {
  for (;;) {
    const NNLayer& l = *layers[size_t(layer)];
    if (l.consumed < l.consumers) return false;
    if (l.colocationIndex < 0) return true;
    layer = l.colocationIndex;
  }
}

// Puts `layer`'s result into the buffer that `owner` uses; every count goes to the chain root.
void NNModel::placeInBuffer(int layer, int owner, int root, const char* kind) {
  // The root takes over this layer's reader count, so the shared buffer is released only after
  // everyone in the chain has read it.
  NNLayer& l = *layers[size_t(layer)];
  NNImage& image = *images[size_t(layer)];
  layers[size_t(root)]->consumers += l.consumers;
  image.ownsBuffer = false;
  l.colocationIndex = owner;
  // Every buffer along the owner's chain grows to fit the new result. For example, a 1000-element
  // owner given a 1500-element result becomes 1500.
  for (int at = owner;; at = layers[size_t(at)]->colocationIndex) {
    images[size_t(at)]->allocatedSize = std::max(images[size_t(at)]->allocatedSize, image.elementCount());
    if (layers[size_t(at)]->colocationIndex < 0) break;
  }
  log(std::string("Coloc:layer ") + std::to_string(layer) + ", image index " + std::to_string(owner) +
      ", buffer size " + std::to_string(images[size_t(owner)]->allocatedSize) + ", current image size " +
      std::to_string(image.elementCount()) + " steal from " + std::to_string(owner) + " (" + kind + ")");
}

void NNModel::manageColocations() {
  // Output layers get an extra reader that nothing ever consumes, so their buffers are never
  // handed to another layer.
  for (int index : outputImageIndices)
    if (index >= 0 && index < int(layers.size())) layers[size_t(index)]->consumers += 1;

  for (int i = 0; i < int(layers.size()); ++i) {
    NNLayer& l = *layers[size_t(i)];
    NNImage& image = *images[size_t(i)];
    const int input = l.runInbound[0];
    bool placed = image.elementCount() == 0;  // an empty result needs no buffer

    // In place: an element-wise layer that is the last reader of its first input writes over it.
    if (!placed && bufferSharing && input >= 0 && l.inPlace) {
      const NNLayer& p = *layers[size_t(input)];
      // In place is chosen only when this layer is the input's last outstanding reader. The buffer
      // then goes to the input's chain root.
      if (p.consumers == p.consumed + 1 && images[size_t(input)]->elementCount() != 0) {
        const int root = chainRoot(input);
        placeInBuffer(i, root, root, "in place");
        placed = true;
      }
    }
    // Otherwise the first earlier buffer that nothing will read again.
    for (int j = 0; !placed && bufferSharing && j < i; ++j) {
      const NNLayer& donor = *layers[size_t(j)];
      if (donor.consumers != donor.consumed || images[size_t(j)]->elementCount() == 0) continue;
      if (!chainFullyConsumed(j)) continue;
      if (!l.inPlace && input >= 0 && chainRoot(input) == j) continue;
      placeInBuffer(i, j, chainRoot(j), "reuse");
      placed = true;
    }
    if (!placed) {
      image.ownsBuffer = true;
      image.allocatedSize = image.elementCount();
      log("Alloc:layer " + std::to_string(i) + ", image index -1, current image size " +
          std::to_string(image.elementCount()));
    }
    // Reads are counted only after placement. This layer's own inputs therefore still count as
    // busy while its buffer is chosen, and are marked done only for later layers.
    for (int link : l.runInbound)
      if (link >= 0) layers[size_t(chainRoot(link))]->consumed += 1;
  }
}

// ---------------------------------------------------------------- compilation and the binary cache

int NNModel::sourceBuildCount() { return sourceBuilds.load(); }

// Characters other than ASCII letters and digits in the device name become '_'. For example, "GPU
// 5-X" becomes "GPU_5_X".
std::string NNModel::cacheFilePath(const std::string& deviceName, const std::string& driverVersion,
                                   const std::string& programText) {
  std::string safeName = deviceName;
  for (char& c : safeName)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  // Another driver or other options compile the same text differently: both are in the key.
  const std::string key = driverVersion + '\n' + kBuildOptions + '\n' + programText;
  return privateCachePath("ailayers_" + safeName + "_" + std::to_string(textHash(key)) + ".tmp");
}

bool NNModel::compileKernels(cl_context context, cl_device_id device, bool strideOffset) {
  if (int(layers.size()) < layerCount) {
    NNreportError("CompileKernels Error: Not all layers loaded: " + std::to_string(layers.size()) + " of " +
                  std::to_string(layerCount) + "\n");
    return false;
  }
  if (layerCount < 1) {
    NNreportError("NNInference: No layers found!\n");
    return false;
  }
  // The activation prelude comes first in the program text, ahead of every layer's source.
  const char* prelude = kernelText("kernel_activations");
  std::string text = prelude ? prelude : "";
  // Layers that fill the same source (the same operation on the same sizes) share one kernel:
  // a driver may compile each kernel of a program on its own, and that is most of a first run.
  std::map<std::string, std::string> nameOfSource;
  std::vector<std::string> kernelNames;
  for (size_t j = 0; j < layers.size(); ++j) {
    NNLayer& layer = *layers[j];
    // An empty name keeps kernelNames index-aligned with layers.
    if (layer.foldedInto >= 0) {  // never runs
      kernelNames.emplace_back();
      continue;
    }
    if (!layer.applyMacros(strideOffset)) return false;
    const std::string name = "kernel" + std::to_string(j);
    // The first layer with a given blanked source supplies the kernel name and text; later
    // duplicates only reuse that name. For example, if layers 3 and 7 match, layer 7 creates
    // "kernel3" and its own text is not appended.
    const auto [entry, added] = nameOfSource.emplace(withoutKernelName(layer.filledSource, name), name);
    kernelNames.push_back(entry->second);
    if (added) text += layer.filledSource;
  }
  if (!createProgram(text, context, device)) {
    NNreportError("Error creating program\n");
    return false;
  }
  for (size_t j = 0; j < layers.size(); ++j) {
    NNLayer& layer = *layers[j];
    // Input, none and folded layers never run, so they get no kernel object.
    if (layer.operation == oeNone || layer.operation == oeInput || layer.foldedInto >= 0) continue;
    if (!layer.createKernel(kernelNames[j], context, device, program)) {
      NNreportError("Error creating kernel");
      return false;
    }
  }
  return true;
}

// An empty text leaves the model without a program. Otherwise any previous program is released
// before a cached binary is tried, and a source build follows only if that fails.
bool NNModel::createProgram(const std::string& text, cl_context context, cl_device_id device) {
  if (text.empty()) return true;
  if (program) oclCheck(clReleaseProgram(program), kFile, __LINE__);
  program = nullptr;

  // No private folder means no cache: never fall back to a shared one.
  const std::string path = useBinaryCache ? cacheFilePath(deviceName(device), driverVersion(device), text) : "";
  if (!path.empty() && loadPrecompiledKernelFromFile(path, context, device)) return true;

  cl_int status = CL_SUCCESS;
  const char* source = text.c_str();
  const size_t length = text.size();
  program = clCreateProgramWithSource(context, 1, &source, &length, &status);
  if (!oclCheck(status, kFile, __LINE__)) return false;
  log("createProgramWithSource: " + std::to_string(status));
  // Counted only on this path, so a loaded cache entry leaves sourceBuildCount unchanged.
  ++sourceBuilds;
  if (!buildProgram(device)) return false;
  // Reading the binary makes some drivers compile every kernel at once: only for the cache.
  if (!path.empty()) saveProgramBinary(path);
  return true;
}

// Collects the binary of each device of the program and concatenates them in device order. It then
// appends the trailer and replaces the file atomically. Failures are reported but do not fail the
// build.
void NNModel::saveProgramBinary(const std::string& path) {
  cl_uint deviceCount = 0;
  oclCheck(clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof deviceCount, &deviceCount, nullptr), kFile,
           __LINE__);
  if (deviceCount == 0) {
    NNreportError("No valid binary was found");
    return;
  }
  std::vector<size_t> binarySizes(deviceCount, 0);
  oclCheck(
      clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, deviceCount * sizeof(size_t), binarySizes.data(), nullptr),
      kFile, __LINE__);
  std::vector<std::vector<unsigned char>> binaries(deviceCount);
  std::vector<unsigned char*> pointers(deviceCount);
  for (cl_uint d = 0; d < deviceCount; ++d) {
    binaries[d].resize(binarySizes[d]);
    pointers[d] = binaries[d].data();
  }
  const bool fetched = oclCheck(
      clGetProgramInfo(program, CL_PROGRAM_BINARIES, deviceCount * sizeof(unsigned char*), pointers.data(), nullptr),
      kFile, __LINE__);
  std::vector<unsigned char> bytes;
  for (const auto& binary : binaries) bytes.insert(bytes.end(), binary.begin(), binary.end());
  appendTrailer(bytes);
  std::string writeError;
  if (!fetched || bytes.empty() || !writeFileAtomically(path, bytes.data(), bytes.size(), writeError))
    NNreportError("Failed to save shader cache");
}

bool NNModel::loadPrecompiledKernelFromFile(const std::string& path, cl_context context, cl_device_id device) {
  std::vector<unsigned char> binaryBytes;
  // The read is bounded by kMaxCacheFileBytes. A file without an intact trailer is rejected before
  // it reaches the driver.
  if (!readOwnFile(path, binaryBytes, kMaxCacheFileBytes) || !removeTrailer(binaryBytes)) return false;

  // A cache file that cannot be used is ignored silently: the caller builds from source and rewrites it.
  const unsigned char* binary = binaryBytes.data();
  const size_t size = binaryBytes.size();
  cl_int binaryStatus = CL_SUCCESS, status = CL_SUCCESS;
  cl_program candidate = clCreateProgramWithBinary(context, 1, &device, &size, &binary, &binaryStatus, &status);
  log("createProgramWithBinary: " + std::to_string(status));
  if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS || !candidate) {
    if (candidate) clReleaseProgram(candidate);
    return false;
  }
  // Built without kBuildOptions; the options are part of the cache key instead.
  status = clBuildProgram(candidate, 1, &device, nullptr, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    log("cached program binary failed to build: " + std::to_string(status));
    clReleaseProgram(candidate);
    return false;
  }
  // The model's program is replaced only after the cached binary has built successfully.
  program = candidate;
  return true;
}

bool NNModel::buildProgram(cl_device_id device) {
  // The build log is fetched only after a failure: first its size, then its text.
  const cl_int status = clBuildProgram(program, 1, &device, kBuildOptions, nullptr, nullptr);
  oclCheck(status, kFile, __LINE__);
  log("clBuildProgram: " + std::to_string(status));
  if (status == CL_SUCCESS) return true;

  size_t logSize = 0;
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize) != CL_SUCCESS) {
    NNreportError("Failed to build openCL kernel and failed to get build log");
    return false;
  }
  std::string buildLog(logSize, '\0');
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logSize, buildLog.data(), nullptr) != CL_SUCCESS) {
    NNreportError("Failed to build openCL kernel and failed to get build log");
    return false;
  }
  logDiagnostic("--- Build log ---\n " + buildLog);
  if (logSize < 3) return true;
  NNreportError(buildLog);
  return false;
}

// ---------------------------------------------------------------- execution

bool NNModel::processImage(cl_command_queue queue, const float* input, bool debug) {
  log("* Process image started");
  if (!queue) {
    log("processImage Error: no command_queue");
    return false;
  }
  if (images.empty()) return false;
  // While layer 0's result is still valid, the input upload is skipped. New input data needs layer
  // 0 invalidated first.
  if (!layers[0]->cacheValid && !images[0]->copyFrom(input, queue)) {
    log("processImage Error: copyFrom source data");
    return false;
  }
  return processLayers(queue, debug);
}

bool NNModel::process2Inputs(cl_command_queue queue, const float* a, const float* b, bool debug) {
  if (!queue || images.size() < 2) return false;
  // The inputs are written straight into images 0 and 1, the results of the first two layers.
  if (!images[0]->copyFrom(a, queue)) {
    log("process2Inputs Error: copyFrom source data 1");
    return false;
  }
  if (!images[1]->copyFrom(b, queue)) {
    log("process2Inputs Error: copyFrom source data 2");
    return false;
  }
  return processLayers(queue, debug);
}

bool NNModel::process3Inputs(cl_command_queue queue, const float* a, const float* b, const float* c, bool debug) {
  if (!queue || images.size() < 3) return false;
  if (!images[0]->copyFrom(a, queue)) {
    log("process2Inputs Error: copyFrom source data 1");
    return false;
  }
  if (!images[1]->copyFrom(b, queue) || !images[2]->copyFrom(c, queue)) {
    log("process2Inputs Error: copyFrom source data 2");
    return false;
  }
  return processLayers(queue, debug);
}

// Dispatches on the run-time links. A convolution with a second link, which is a folded
// concatenation, goes first; then three, two or one inputs.
bool NNModel::runLayer(int i, cl_command_queue queue) {
  NNLayer& layer = *layers[size_t(i)];
  const auto& links = layer.runInbound;
  NNImage& out = *images[size_t(i)];
  if (layer.operation == oeInput || layer.operation == oeNone || layer.foldedInto >= 0) return true;
  if (layer.operation == oeConv2D && links[1] >= 0)
    return layer.processConcatenatedInputs(*images[size_t(links[0])], *images[size_t(links[1])], out, queue);
  if (links[2] >= 0)
    return layer.processImages3Inputs(*images[size_t(links[0])], *images[size_t(links[1])], *images[size_t(links[2])],
                                      out, queue);
  if (links[1] >= 0)
    return layer.processImages2Inputs(*images[size_t(links[0])], *images[size_t(links[1])], out, queue);
  // A "zero" layer without input reads image 0 and ignores it.
  return layer.processImages(*images[size_t(std::max(links[0], 0))], out, queue);
}

// Runs every layer that is neither cached nor disabled, in file order. cacheValid is set only
// after a layer succeeds, so a failed layer runs again next time. Without timeLayers, the
// per-layer time covers only enqueuing the work.
bool NNModel::processLayers(cl_command_queue queue, bool debug) {
  const auto runStart = std::chrono::steady_clock::now();
  if (debug) {
    // In debug mode, the queue is drained before and after each layer so that read-backs show each
    // layer's finished result.
    images[0]->readFromGPU(queue);
    clFlush(queue);
    clFinish(queue);
    logDiagnostic("Start");
  }
  for (int i = 0; i < int(layers.size()); ++i) {
    NNLayer& layer = *layers[size_t(i)];
    if (layer.cacheValid || layer.disabled) continue;
    const std::string code = fourCCText(layer.operation);
    log("Processing layer " + std::to_string(i) + " " + code);
    if (debug) {
      char line[320];
      std::snprintf(line, sizeof line,
                    "*****\nProcessing layer %i. %s. \nIn ch: %i, %i, out ch: %i, strides %i, dilation %i, kernel "
                    "width %i, cacheValid %d, disabled %d, colocationIndex %i. \nInboundNodesBuffers:",
                    i, code.c_str(), layer.source_image_channels, layer.source_image_2_channels, layer.output_channels,
                    layer.strides, layer.dilation_rate, layer.filter_width, layer.cacheValid, layer.disabled,
                    layer.colocationIndex);
      std::string trace = line;
      for (int link : layer.inboundLayers) trace += " " + std::to_string(link);
      logDiagnostic(trace);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runLayer(i, queue);
    if (timeLayers) clFinish(queue);
    layer.runTimeMs += millisecondsSince(start);
    layer.runCount += 1;
    if (debug) {
      images[size_t(i)]->readFromGPU(queue);
      clFinish(queue);
    }
    if (!ok) {
      log("Error processing layer " + std::to_string(i) + code);
      NNreportError(modelName + "\nError processing layer " + std::to_string(i) + code);
      return false;
    }
    layer.cacheValid = true;
  }
  runTimeMs += millisecondsSince(runStart);
  runCount += 1;
  log("* Process image finished:1");
  return true;
}

image_template<float> NNModel::readLayerOutput(cl_command_queue queue, int layer) {
  // Returns an empty image for an index outside the layers or a failed read-back.
  if (layer < 0 || layer >= int(images.size())) return {};
  NNImage& image = *images[size_t(layer)];
  if (!image.readFromGPU(queue)) return {};
  return {image.width, image.height, image.channels, image.hostData()};
}

image_template<float> NNModel::getOutputBuffer2(cl_command_queue queue, int index) {
  // index counts entries of the file's output list, not layers.
  if (index < 0 || index >= int(outputImageIndices.size())) return {};
  return readLayerOutput(queue, outputImageIndices[size_t(index)]);
}

// ---------------------------------------------------------------- run-time settings and invalidation

// Marks layer i for re-running together with everything a re-run of i disturbs. Beyond
// i's readers and the layers whose buffer i reuses, a buffer shared in time forces two more:
// every layer of the same buffer (a re-run of i overwrites their results), and every input
// of i whose result a later layer has already overwritten (it must be computed again first).
void NNModel::invalidateLayer(int i) {
  NNLayer& layer = *layers[size_t(i)];
  // An enabled layer that is already invalid stops the recursion here. Without this, the mutual
  // calls through readers, colocation and shared chains would never end.
  if (!layer.cacheValid && !layer.disabled) return;
  layer.cacheValid = false;
  // Readers are found through the file's links (inboundLayers), not runInbound.
  for (int j = 0; j < int(layers.size()); ++j) {
    const NNLayer& reader = *layers[size_t(j)];
    if (reader.disabled) continue;
    if (std::find(reader.inboundLayers.begin(), reader.inboundLayers.end(), i) != reader.inboundLayers.end())
      invalidateLayer(j);
  }
  if (layer.colocationIndex != -1 && layer.colocationIndex != i) invalidateLayer(layer.colocationIndex);
  if (!sharesBuffers(i)) return;
  const int root = chainRoot(i);
  for (int k = 0; k < int(layers.size()); ++k)
    if (k != i && sharesBuffers(k) && chainRoot(k) == root) invalidateLayer(k);
  // runInbound is used here, so the parts of a folded concatenation are checked too.
  for (int input : layer.runInbound)
    if (input >= 0 && resultOverwritten(input)) invalidateLayer(input);
}

bool NNModel::sharesBuffers(int layer) const {
  // An image with elements is taken as taking part in buffer sharing; empty images never hold a
  // result.
  return size_t(layer) < images.size() && images[size_t(layer)]->elementCount() != 0;
}

bool NNModel::resultOverwritten(int layer) const {
  if (!sharesBuffers(layer)) return false;
  const int root = chainRoot(layer);
  // True when any later layer shares the same root buffer, because its run has replaced this
  // layer's result.
  for (int k = layer + 1; k < int(layers.size()); ++k)
    if (sharesBuffers(k) && chainRoot(k) == root) return true;
  return false;
}

void NNModel::invalidateAll() {
  for (auto& layer : layers) layer->cacheValid = false;
}

void NNModel::setLayerArgumentsFloat(int layer, int index, float value) {
  if (layer < 0 || layer >= int(layers.size())) throw std::out_of_range("layer index " + std::to_string(layer));
  auto& arguments = layers[size_t(layer)]->arguments;
  if (index < 0 || index >= int(arguments.size())) throw std::out_of_range("argument index " + std::to_string(index));
  // Setting an unchanged value keeps all cached results.
  if (arguments[size_t(index)] == value) return;
  arguments[size_t(index)] = value;
  invalidateLayer(layer);
}

void NNModel::setLayerArgumentInt(int layer, int value) {
  if (layer < 0 || layer >= int(layers.size())) throw std::out_of_range("layer index " + std::to_string(layer));
  if (layers[size_t(layer)]->blurMode == value) return;
  layers[size_t(layer)]->blurMode = value;
  invalidateLayer(layer);
}

void NNModel::setLayerInput(int layer, int slot, int link) {
  if (layer < 0 || layer >= int(layers.size())) throw std::out_of_range("layer index " + std::to_string(layer));
  if (slot < 0 || slot >= kMaxInbound) throw std::out_of_range("input slot " + std::to_string(slot));
  // Follows the loading rule: a link must name an earlier layer, or be -1 for none.
  if (link < -1 || link >= layer) throw std::out_of_range("input link " + std::to_string(link));
  int32_t& current = layers[size_t(layer)]->inboundLayers[size_t(slot)];
  if (current == link) return;
  current = link;
  invalidateLayer(layer);
  // Buffer sharing was planned for the old graph; the next run has to plan again.
  imagesReady = false;
}
