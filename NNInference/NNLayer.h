// NNLayer: one node of the network graph and the base of the layer class family.
//
// Sections:
//   operation and activation codes, launch shapes
//   NNLayer: reading (loadLayerFromStream), kernel assembly (loadKernel, applyMacros,
//            createKernel), sizing hook (calculateOutputSize), execution
//            (processImages*, executeKernel)
//
// A layer reads its own payload from the model stream, uploads its weights to the
// device, gathers its kernel source text at load time and fills in the size macros
// at every compilation. It owns its kernels and device buffers. What differs between
// operations (payload, kernels, sizes, binding) is the operation's row (NNOperation.h).
#pragma once

#include <initializer_list>

#include <array>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "NNImage.h"
#include "NNOpenCL.h"

// Four ASCII bytes read as one little-endian int32 ("co2d" → 0x64326F63).
constexpr int32_t fourCC(const char (&code)[5]) {
  return int32_t(uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
                 uint32_t(uint8_t(code[3])) << 24);
}

// The operation code's four characters, for messages.
std::string fourCCText(int32_t code);

enum operationEnum : int32_t {
  oeNone = fourCC("none"),
  oeInput = fourCC("inpu"),
  oeZero = fourCC("zero"),
  oeConv2D = fourCC("co2d"),
  oeDepthwiseConv2D = fourCC("depw"),
  oeSeparableConv2D = fourCC("sepa"),
  oeMaxPooling = fourCC("maxp"),
  oeAveragePooling = fourCC("avg2"),
  oeGlobalAveragePooling = fourCC("gavg"),
  oeGlobalMaxPooling = fourCC("gmax"),
  oeAdd = fourCC("add "),
  oeSubtract = fourCC("subt"),
  oeMultiply = fourCC("mult"),
  oeInvert = fourCC("inve"),
  oeElu = fourCC("elu "),
  oeRelu = fourCC("relu"),
  oeLeakyRelu3 = fourCC("lre3"),
  oeLeakyRelu1 = fourCC("lre1"),
  oeSigmoid = fourCC("mre1"),
  oeUpsampling2D = fourCC("ups2"),
  oeUpsamplingBilinear2D = fourCC("upsb"),
  oeLinear = fourCC("AX+B"),
  oeIIRBlur = fourCC("IIRB"),
  oeIIRBlurHorizontal = fourCC("IIRH"),
  oeIIRBlurVertical = fourCC("IIRV"),
  oeMedian = fourCC("ideM"),
  oeBilateral = fourCC("Bila"),
  oeSwitchableBlur = fourCC("SBlu"),
  oeSaturation = fourCC("Satu"),
  oeMix2 = fourCC("Mix2"),
  oeSplit = fourCC("spli"),
  oeGroupNorm = fourCC("grpn"),
  oeReshape = fourCC("Resh"),
  oeTile = fourCC("Tile"),
  oeTranspose = fourCC("tpos"),
  oeMatmul = fourCC("mmul"),
  oeClip = fourCC("Clip"),
  oeDense = fourCC("dens"),
  oeConcatenate = fourCC("conc"),
};

enum activationEnum : int32_t {
  acLinear = fourCC("line"),
  acRelu = fourCC("relu"),
  acElu = fourCC("elu "),
  acLeakyRelu3 = fourCC("lre3"),
  acLeakyRelu1 = fourCC("lre1"),
  acSigmoid = fourCC("sigm"),
};

// Launch shape of a kernel; the global size comes from the output image and the layer.
enum kernelDimensionsEnum : int {
  kdUnknown = -2,
  kdAllElements = -1,         // W·H·C, one dimension
  kdSingle = 0,               // one work item
  kdWidth = 1,                // one per column
  kdWidthHeight = 2,          // one per pixel
  kdWidthHeightChannels = 3,  // one per element, three dimensions
  kdChannels = 4,             // one per output channel
  kdHeight = 5,               // one per row
};

constexpr int kMaxInbound = 10;
constexpr int kMaxKernels = 7;

struct NNOperation;

class NNLayer {
 public:
  explicit NNLayer(int32_t operation);
  virtual ~NNLayer();
  NNLayer(const NNLayer&) = delete;
  NNLayer& operator=(const NNLayer&) = delete;

  // --- Virtual operations, in slot order ---
  // Reads the payload of the layer's operation (links and code are already read).
  virtual bool loadLayerFromStream(std::istream& stream, std::string name, cl_context context, cl_device_id device,
                                   kernelDimensionsEnum dimensions);
  // Gathers the kernel source text of the operation; false when the operation has none.
  virtual bool loadKernel(cl_context context, cl_device_id device, std::string name);
  // Sets the layer's sizes from its inputs; false leaves sizing to the model.
  virtual bool calculateOutputSize(NNLayer* inbound[kMaxInbound]);
  virtual bool processImages(NNImage& in, NNImage& out, cl_command_queue queue);
  // A convolution that kernel_conv2d_blocked runs; only it can read two inputs as one.
  bool runsBlocked() const { return operation == oeConv2D && strides == 1 && !weights.empty(); }
  // A blocked convolution reading the concatenation of `in` and `in2` (see runInbound).
  bool processConcatenatedInputs(NNImage& in, NNImage& in2, NNImage& out, cl_command_queue queue);

  // --- Kernel assembly ---
  bool loadKernelFromString(std::string source, std::string name, cl_context context, cl_device_id device, int localX,
                            int localY);
  // Fills a fresh copy of the unfilled source with the current sizes into filledSource.
  bool applyMacros(bool strideOffsetMode);
  std::string getActivationFunctionName();
  bool createKernel(std::string name, cl_context context, cl_device_id device, cl_program program);

  // --- Execution ---
  bool processImages2Inputs(NNImage& in, NNImage& in2, NNImage& out, cl_command_queue queue);
  bool processImages3Inputs(NNImage& in, NNImage& in2, NNImage& in3, NNImage& out, cl_command_queue queue);
  // Binds the inputs, the output, the channel counts, the width and the float arguments, and launches W×H.
  bool processImagesInputs(std::initializer_list<NNImage*> inputs, NNImage& out, cl_command_queue queue);
  bool processImagesGroupNorm(NNImage& in, NNImage& out, cl_command_queue queue);
  bool executeKernel(NNImage& out, cl_command_queue queue, cl_kernel kernel, int localX, kernelDimensionsEnum workDim,
                     int localY);
  // Global and local work sizes executeKernel uses before any retry; exposed for tests.
  void launchSizes(const NNImage& out, int localX, kernelDimensionsEnum workDim, int localY, size_t global[3],
                   size_t local[3], cl_uint& dims) const;

  bool hasInput(int slot) const { return inboundLayers[slot] >= 0; }

  // --- Graph and payload ---
  int32_t operation;
  const NNOperation* operationRow;  // null for a code no row has (it fails at kernel gathering)
  std::array<int32_t, kMaxInbound> inboundLayers;
  // The layers a run reads, set by each sizing pass: the links above, except where a stride-1
  // convolution is the only reader of a two-input concatenation. That convolution then reads
  // the concatenation's two inputs itself, and the concatenation (foldedInto = the
  // convolution) gets neither a buffer nor a run.
  std::array<int32_t, kMaxInbound> runInbound;
  int foldedInto = -1;
  int32_t activation = acLinear;
  int strides = 1;
  int dilation_rate = 1;
  int pool_size = 0;
  int filter_width = 0, filter_height = 0;
  int groups = 0;
  int split_start_channel = 0;
  int target_width = 1, target_height = 1, target_channels = 1;  // "Resh", "Tile"
  std::vector<float> weights, pointwiseWeights, biases;
  // Float parameters bound after the integer arguments; the host may overwrite them.
  // An "AX+B" layer has no payload and starts as the identity, a = 1 and b = 0.
  std::vector<float> arguments;

  // --- Sizes ---
  int output_image_width = 0, output_image_height = 0, output_channels = 0;
  int source_image_width = 0, source_image_height = 0, source_image_channels = 0;
  int source_image_2_channels = 0, source_image_3_channels = 0;

  // --- Buffer sharing (reset by every sizing pass) ---
  int consumers = 0;
  int consumed = 0;
  int colocationIndex = -1;
  bool inPlace = false;

  // --- Kernels ---
  kernelDimensionsEnum kernelDimensions = kdUnknown;
  int median_coef = 256;
  int localWorkSizeX = 16, localWorkSizeY = 1;
  // Adjacent pixels of a row one work item computes (kdWidthHeight launches).
  int columnsPerItem = 1;
  std::string kernelSource;  // as gathered at load time, macros unfilled
  std::string filledSource;  // the last compiled text
  std::array<cl_kernel, kMaxKernels> kernels{};
  int kernelCount = 1;

  // --- Device buffers ---
  cl_mem weightsBuffer = nullptr, pointwiseBuffer = nullptr, biasesBuffer = nullptr;
  cl_mem columnSumsBuffer = nullptr, perChannelBuffer = nullptr;  // group normalisation work buffers
  std::vector<float> columnSums, perChannel;

  // --- Run state ---
  // Set by calculateOutputSize when the file's shapes cannot work together; the sizing pass
  // reports it and fails instead of launching kernels that would read out of bounds.
  std::string sizeError;

  bool cacheValid = false;
  bool disabled = false;
  int blurMode = 0;
  int runCount = 0;
  double runTimeMs = 0;

  // --- Helpers of the operation rows ---
  // Binds the listed arguments to kernel index `kernel` from index 0; returns the OR of statuses.
  cl_int bindArguments(cl_kernel kernel, const std::vector<std::pair<size_t, const void*>>& args);
  // Uploads a host array as a read-only buffer; status goes into `status`.
  cl_mem uploadReadOnly(cl_context context, const std::vector<float>& data, cl_int& status, int line);
  // Appends kernel file `file` (optionally wrapped in "#define <define> 1") as kernel `name`.
  bool addKernel(const std::string& file, const std::string& name, cl_context context, cl_device_id device, int localX,
                 const char* define = nullptr);

 private:
  void releaseDeviceObjects();
  bool bindAndExecute(NNImage& in, NNImage* in2, NNImage& out, cl_command_queue queue);
};

// --- Reading the model stream (little-endian int32 and float32) ---

// The format version of the file being read; set by the model reader, consulted by
// the layer readers. Per thread, so two engines may load models at the same time.
extern thread_local int modelFileVersion;

// Thrown when a payload runs past the end of the file.
struct ModelTruncatedError : std::runtime_error {
  ModelTruncatedError() : std::runtime_error("model truncated") {}
};

int32_t readInt32(std::istream& stream);
float readFloat32(std::istream& stream);
// Element count of an array whose sizes come from a file: refuses negative sizes and
// products no file could hold.
int64_t arraySize(std::initializer_list<int64_t> factors);
// Reads `count` floats; throws ModelTruncatedError when the file holds fewer and
// std::length_error for a negative count, so a corrupt count never allocates blindly.
std::vector<float> readFloatArray(std::istream& stream, int64_t count);
// The counted bias array of a layer: one per output channel, or none at all.
std::vector<float> readBiases(std::istream& stream, int64_t outputChannels);

// The embedded text of a kernel file (NNInference/kernels/<name>.cl), or null.
const char* kernelText(const std::string& name);
