// NNOperation: the operation table. Every operation code of the model format has one row,
// defined in its own file NNInference/ops/<stem>.cpp with NN_OPERATION(<stem>); the build
// collects the files into the table (NNOperationTable.cpp, generated). The layer and the
// model consult the row for everything that differs between operations:
//   create        the layer class the reader instantiates (null: a plain NNLayer)
//   read          the payload after the links and the code (null: none)
//   kernels       the kernel texts, launch shape, local size and inPlace (null: runs no kernel)
//   kernelCount   kernels created from the program (names "<name>_<i>" when more than one)
//   shape rule    the output size from input 0 (layers whose class sizes itself leave it null)
//   binding       the integer arguments after the channel counts, or a runner of its own
// A new operation is its kernel file, its row file and its row in tests/NNInference/test_ops.cpp.
//
// Sections: sizing facts, kernel arguments, kernel gathering, the row, shared rules and
// readers, table lookup.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "NNLayer.h"
#include "image_template.h"

// ---------------------------------------------------------------- sizing facts

// What the model knows when a row's shape rule runs.
struct LayerSizing {
  int index = 0;              // the layer's place in the file, for messages
  int width = 0, height = 0;  // input 0's size divided by the strides; the rule sets the output's
  cl_context context = nullptr;
  // Graph sources only: the next unused input size (null when none is left), the caller's
  // channel count, and whether the rule took the input size.
  const image_sizes* nextInput = nullptr;
  int inputChannels = 0;
  bool tookInput = false;
};

// The integers bound after the two channel counts by the generic binding.
enum sizeArgumentsEnum { saWidth, saHeight, saWidthHeight };

// ---------------------------------------------------------------- kernel arguments

// Argument lists point at the values: those must live until the binding call.
using ArgList = std::vector<std::pair<size_t, const void*>>;
inline void addBuffer(ArgList& args, const cl_mem& buffer) { args.push_back({sizeof(cl_mem), &buffer}); }
inline void addInt(ArgList& args, const int& value) { args.push_back({sizeof(int), &value}); }
inline void addFloats(ArgList& args, const std::vector<float>& values) {
  for (const float& value : values) args.push_back({sizeof(float), &value});
}

// ---------------------------------------------------------------- kernel gathering

// A layer's load-time kernel gathering; each call appends one kernel text to the layer.
struct KernelLoad {
  NNLayer& layer;
  cl_context context;
  cl_device_id device;
  const std::string& name;

  // Kernel file <file>.cl as the layer's only kernel, with the work-group width it requests.
  bool single(const char* file, int localX) const;
  // Kernel file as kernel <index> of several, optionally wrapped in "#define <define> 1".
  bool part(int index, const char* file, int localX, const char* define = nullptr) const;
  // A kernel written inline (KERNEL_NAME as its name).
  bool text(const std::string& source, int localX) const;
};

// ---------------------------------------------------------------- the row

struct NNOperation {
  explicit NNOperation(const char (&fourChars)[5]) : code(fourCC(fourChars)) {}

  int32_t code;
  std::unique_ptr<NNLayer> (*create)(int32_t code) = nullptr;
  // Float arguments a layer starts with before its payload is read.
  std::vector<float> startArguments;
  void (*read)(NNLayer& layer, std::istream& stream, cl_context context) = nullptr;
  bool (*kernels)(const KernelLoad& load) = nullptr;
  int kernelCount = 1;

  // Sizing. A graph source ("none", "inpu", "zero") reads no other layer: its rule runs before
  // the checks on input 0. The others run after them.
  bool source = false;
  // Weights sized for the channels in the file: other input channels fail the sizing.
  bool fixedInputChannels = false;
  // Reads every input at the output's pixel index: all inputs must have one width and height.
  bool samePixels = false;
  bool (*shape)(NNLayer& layer, LayerSizing& sizing) = nullptr;

  // Generic binding: in, [in2], out, [weights], [point-wise], [biases], Cin, Cout, the size
  // integers, the integer member below, the float arguments. `run` replaces it.
  sizeArgumentsEnum sizeArguments = saWidth;
  int NNLayer::*intArgument = nullptr;
  bool (*run)(NNLayer& layer, NNImage& in, NNImage& out, cl_command_queue queue) = nullptr;
};

// Defines the row of an operation file: NN_OPERATION(stem) { NNOperation row("code"); …; return row; }
#define NN_OPERATION(stem) NNOperation nnOperationRow_##stem()

// ---------------------------------------------------------------- shared rules and readers

// Output channels := input channels (element-wise layers and filters).
bool keepChannels(NNLayer& layer, LayerSizing& sizing);
// Output channels as the file gave them.
bool channelsFromFile(NNLayer& layer, LayerSizing& sizing);
// The output takes the next input size ("inpu", "zero").
bool sizeOfNextInput(NNLayer& layer, LayerSizing& sizing);
// Input channels at twice the width and height (the upsamplings).
bool doubleSize(NNLayer& layer, LayerSizing& sizing);
// Input channels at one pixel (the global poolings).
bool onePixel(NNLayer& layer, LayerSizing& sizing);

// A damaged file can declare sizes no network needs; false after reporting them.
bool plausibleSize(int index, int32_t operation, int64_t width, int64_t height, int64_t channels);

// The two stride words of "co2d", "depw", "sepa", "maxp", "avg2" (the second counts).
void readStrides(NNLayer& layer, std::istream& stream);
// A pooling's payload: its strides, an unused word and the pool size ("maxp", "avg2").
void readPooling(NNLayer& layer, std::istream& stream, cl_context context);
// The rest of a convolution's payload from the dilation on, with the weight upload.
void readConvolution(NNLayer& layer, std::istream& stream, cl_context context);
// Appends `count` floats of the file to the layer's arguments.
void appendArguments(NNLayer& layer, std::istream& stream, int count);
// Every occurrence of `from` in `text` replaced by `to`.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// ---------------------------------------------------------------- table lookup

// Every row, in file-name order of the row files.
const std::vector<NNOperation>& operationTable();
// The row of an operation code, or null for a code no row has.
const NNOperation* findOperation(int32_t code);
