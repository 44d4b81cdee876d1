// The engine around the kernels: macro filling, launch sizes, a model run end to end at
// two input sizes, result caching with its invalidation, the error check and its texts,
// error collection and the temp log line.
#include <algorithm>
#include <memory>
#include <sstream>

#include "ModelLogic.h"
#include "nn_test_support.h"

namespace {

// 3×3 convolution, stride 1, window cut at the image edge (no padding), linear activation.
std::vector<float> referenceConv3x3(const std::vector<float>& in, int w, int h, int cin, int cout,
                                    const std::vector<float>& weights, const std::vector<float>& biases) {
  std::vector<float> out(size_t(w * h * cout));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int o = 0; o < cout; ++o) {
        double sum = biases[size_t(o)];
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            const int sx = x + kx - 1, sy = y + ky - 1;
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            for (int c = 0; c < cin; ++c)
              sum += double(in[size_t((sy * w + sx) * cin + c)]) * weights[size_t(((o * 3 + ky) * 3 + kx) * cin + c)];
          }
        out[size_t((y * w + x) * cout + o)] = float(sum);
      }
  return out;
}

void expectClose(const float* actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_NE(actual, nullptr);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(std::isfinite(actual[i])) << "element " << i;
    ASSERT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
  }
}

using EngineRunTest = EngineTest;

TEST_F(EngineRunTest, AConvolutionRunsCorrectlyAtTwoInputSizesInTurn) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const std::vector<float> weights = randomTensor(9 * 3 * 5, 11), biases = randomTensor(5, 12);
  writer.conv2d(in, 3, 5, CNNWriter::Conv{}, weights, biases);
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  // The second size must compile its own sizes into the kernels, not the first one's.
  for (auto [w, h] : {std::pair{7, 5}, std::pair{33, 1}, std::pair{7, 5}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::vector<float> input = randomTensor(size_t(w * h * 3), uint32_t(w * 100 + h));
    expectClose(run(input, w, h, 3), referenceConv3x3(input, w, h, 3, 5, weights, biases), 1e-4f);
    EXPECT_EQ(engine.model.images.back()->width, w);
  }
}

void expectRunsIncreased(const std::vector<int>& before, const std::vector<int>& after, const std::vector<int>& rerun) {
  for (size_t i = 0; i < before.size(); ++i) {
    const bool expected = std::find(rerun.begin(), rerun.end(), int(i)) != rerun.end();
    EXPECT_EQ(after[i], before[i] + (expected ? 1 : 0)) << "layer " << i;
  }
}

TEST_F(EngineRunTest, ChangedArgumentsRerunWhatTheyReachAndWhatSharesItsBuffers) {
  // 0 input ─→ 1 conv ─→ 3 IIR blur ─→ 4 add(3, 1) ─→ 5 add(4, 2)
  //   └──────→ 2 invert (in place over the input) ─────────┘
  // 4 and 5 write into the blur's buffer; nothing later overwrites 1 or 2.
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int conv = writer.conv2d(in, 3, 3, CNNWriter::Conv{}, randomTensor(81, 1), randomTensor(3, 2));
  const int invert = writer.op("inve", {in});
  const int blur = writer.filter("IIRB", {conv}, {2.0f, 1.0f});
  writer.op("add ", {writer.op("add ", {blur, conv}), invert});
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  const std::vector<float> input = randomTensor(9 * 6 * 3, 5);
  ASSERT_NE(run(input, 9, 6, 3), nullptr) << messages;

  auto runCounts = [&] {
    std::vector<int> counts;
    for (auto& layer : engine.model.layers) counts.push_back(layer->runCount);
    return counts;
  };
  std::vector<int> before = runCounts();
  engine.setLayerArgument(blur, 0, 4.0f);
  const float* changed = engine.predict(input.data(), 9, 6, 3, false);
  ASSERT_NE(changed, nullptr) << messages;
  const std::vector<float> incremental(changed, changed + 9 * 6 * 3);
  expectRunsIncreased(before, runCounts(), {3, 4, 5});
  // The same settings from scratch give the same answer.
  expectClose(run(input, 9, 6, 3), incremental, 0.0f);

  // A blur writing over its own input needs that input computed again before it re-runs.
  CNNWriter inPlace(5);
  const int in2 = inPlace.input(3);
  const int conv2 = inPlace.conv2d(in2, 3, 3, CNNWriter::Conv{}, randomTensor(81, 3), randomTensor(3, 4));
  const int blur2 = inPlace.filter("IIRB", {conv2}, {2.0f, 1.0f});
  inPlace.op("relu", {blur2});
  ASSERT_TRUE(load(inPlace)) << oclErrorLog;
  ASSERT_NE(run(input, 9, 6, 3), nullptr) << messages;
  before = runCounts();
  engine.setLayerArgument(blur2, 1, 0.5f);
  changed = engine.predict(input.data(), 9, 6, 3, false);
  ASSERT_NE(changed, nullptr) << messages;
  const std::vector<float> incremental2(changed, changed + 9 * 6 * 3);
  expectRunsIncreased(before, runCounts(), {1, 2, 3});
  expectClose(run(input, 9, 6, 3), incremental2, 0.0f);
}

TEST_F(EngineRunTest, ReEnablingALayerRerunsItsReaders) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int linear = writer.op("AX+B", {in});
  writer.op("inve", {linear});
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  const std::vector<float> input = randomTensor(4 * 4 * 3, 6);
  ASSERT_NE(run(input, 4, 4, 3), nullptr);
  engine.setLayerDisabledFlag(linear, true);
  ASSERT_NE(engine.predict(input.data(), 4, 4, 3, false), nullptr);
  const int readerRuns = engine.model.layers[2]->runCount;
  engine.setLayerDisabledFlag(linear, false);
  ASSERT_NE(engine.predict(input.data(), 4, 4, 3, false), nullptr);
  EXPECT_EQ(engine.model.layers[2]->runCount, readerRuns + 1);
}

TEST_F(EngineRunTest, AChangedInputLinkPlansTheBuffersAgain) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int relu = writer.op("relu", {in});
  const int invert = writer.op("inve", {in});
  const int sum = writer.op("add ", {relu, invert});
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  const std::vector<float> input = randomTensor(6 * 5 * 3, 8);
  ASSERT_NE(run(input, 6, 5, 3), nullptr);
  engine.setLayerInputLink(sum, 1, relu);  // now relu + relu
  const float* doubled = engine.predict(input.data(), 6, 5, 3, false);
  std::vector<float> expected(input.size());
  for (size_t i = 0; i < input.size(); ++i) expected[i] = 2 * std::max(input[i], 0.0f);
  expectClose(doubled, expected, 1e-6f);
}

TEST_F(EngineRunTest, AConvolutionReadingAConcatenationFollowsChangesToItsParts) {
  // 0 input ─→ 1 AX+B ─→ 3 concat(1, 2) ─→ 4 conv: the concatenation is folded into the conv,
  //   └──────→ 2 relu ──┘                  which reads 1 and 2 itself.
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int linear = writer.op("AX+B", {in});
  const int relu = writer.op("relu", {in});
  const int concat = writer.concatenate({linear, relu});
  const std::vector<float> weights = randomTensor(9 * 6 * 5, 31), biases = randomTensor(5, 32);
  writer.conv2d(concat, 6, 5, CNNWriter::Conv{}, weights, biases);
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  const int w = 9, h = 5;
  const std::vector<float> input = randomTensor(size_t(w * h * 3), 33);
  auto expected = [&](float scale, bool reluSecond) {
    std::vector<float> both;
    for (size_t p = 0; p < size_t(w * h); ++p) {
      for (int c = 0; c < 3; ++c) both.push_back(scale * input[p * 3 + size_t(c)]);
      for (int c = 0; c < 3; ++c)
        both.push_back(reluSecond ? std::max(input[p * 3 + size_t(c)], 0.0f) : scale * input[p * 3 + size_t(c)]);
    }
    return referenceConv3x3(both, w, h, 6, 5, weights, biases);
  };
  expectClose(run(input, w, h, 3), expected(1.0f, true), 1e-4f);
  EXPECT_EQ(engine.model.layers[size_t(concat)]->foldedInto, concat + 1);
  EXPECT_EQ(engine.model.images[size_t(concat)]->elementCount(), 0u);

  engine.setLayerArgument(linear, 0, 2.0f);
  expectClose(engine.predict(input.data(), w, h, 3, false), expected(2.0f, true), 1e-4f);
  engine.setLayerInputLink(concat, 1, linear);  // now concat(1, 1)
  expectClose(engine.predict(input.data(), w, h, 3, false), expected(2.0f, false), 1e-4f);
  // Disabled, the concatenation is a layer of its own again: its reader reads its buffer.
  engine.setLayerDisabledFlag(concat, true);
  ASSERT_NE(engine.predict(input.data(), w, h, 3, false), nullptr) << messages;
  EXPECT_EQ(engine.model.layers[size_t(concat)]->foldedInto, -1);
}

TEST_F(EngineRunTest, PredictRejectsMismatchedInputs) {
  CNNWriter writer(5);
  writer.op("relu", {writer.input(3)});
  ASSERT_TRUE(load(writer));
  const std::vector<float> input = randomTensor(8 * 8 * 3, 1);
  EXPECT_EQ(engine.predict(input.data(), 8, 8, 3, false), nullptr);
  EXPECT_NE(messages.find("predict before calculateImagesSizes"), std::string::npos);
  EXPECT_FALSE(engine.allocate(8, 8, 4));
  EXPECT_NE(messages.find("NNInference error in allocate: input channels mismatch: got 4 expected 3"),
            std::string::npos);
  ASSERT_TRUE(engine.allocate(8, 8, 3));
  EXPECT_EQ(engine.predict(input.data(), 8, 8, 4, false), nullptr);
  EXPECT_NE(messages.find("NNInference predict error - input channel count mismatch"), std::string::npos);
  // Data of another size than the one allocated would be read out of bounds.
  EXPECT_EQ(engine.predict(input.data(), 16, 8, 3, false), nullptr);
  EXPECT_NE(messages.find("input size 16x8 differs from the allocated 8x8"), std::string::npos);
}

// Sizes declared by a damaged file are refused before buffers of that size are asked for; a
// file like these used to cost minutes and gigabytes before its failure.
TEST_F(EngineRunTest, OutputSizesNoNetworkNeedsAreRefusedBeforeAllocating) {
  const struct {
    const char* what;
    void (*build)(CNNWriter&, int in);
  } cases[] = {
      {"a split of a billion channels", [](CNNWriter& w, int in) { w.split(in, 0, 1 << 30); }},
      {"a split past the input's channels", [](CNNWriter& w, int in) { w.split(in, 2, 4); }},
      {"a split from channel -1", [](CNNWriter& w, int in) { w.split(in, -1, 2); }},
      {"an empty split", [](CNNWriter& w, int in) { w.split(in, 2, 2); }},
      {"a tile of 2^20 x 2^20", [](CNNWriter& w, int in) { w.tile(in, 1 << 20, 1 << 20, 3); }},
      {"a reshape to 2^16 channels of 2^16 x 2^4", [](CNNWriter& w, int in) { w.reshape(in, 1 << 16, 16, 1 << 16); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNNWriter writer(5);
    c.build(writer, writer.input(3));
    ASSERT_TRUE(load(writer)) << oclErrorLog;
    clearEngineErrors();
    EXPECT_FALSE(engine.allocate(17, 13, 3));
    const std::string reported = oclErrorLog + messages;
    EXPECT_NE(reported.find("the network file is damaged"), std::string::npos) << reported;
  }
}

// Layers each within bounds can still add up to more than the machine can give: the whole set
// of buffers is weighed before any is made (here 768 MB against a stated budget of 256 MB).
TEST_F(EngineRunTest, BuffersThatTogetherExceedTheMemoryAreRefusedBeforeAllocating) {
  CNNWriter writer(5);
  writer.tile(writer.input(3), 8192, 8192, 3);
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  clearEngineErrors();
  setenv("LUMADERMIX_MEMORY_LIMIT_MB", "256", 1);
  const bool allocated = engine.allocate(17, 13, 3);
  unsetenv("LUMADERMIX_MEMORY_LIMIT_MB");
  EXPECT_FALSE(allocated);
  const std::string reported = oclErrorLog + messages;
  EXPECT_NE(reported.find("need 768 MB; the device has 256 MB"), std::string::npos) << reported;
}

// Every kernel costs the driver a compile on a first run, so layers that fill the same source
// share one: here eleven convolutions on 4 channels after one on 3, one to 2 channels (the
// convolution compiles its output channel count in), then a layer of another kind. The shared
// kernel must still run each layer with its own weights, and "kernel1" must not be taken for
// "kernel13".
TEST_F(EngineRunTest, LayersWithTheSameSourceShareOneKernel) {
  constexpr int w = 9, h = 7;
  CNNWriter writer(5);
  int layer = writer.input(3);
  std::vector<std::vector<float>> weights, biases;
  auto add = [&](int in, int out) {
    weights.push_back(randomTensor(size_t(9 * in * out), uint32_t(40 + weights.size()), -0.3f, 0.3f));
    biases.push_back(randomTensor(size_t(out), uint32_t(80 + biases.size()), -0.3f, 0.3f));
    layer = writer.conv2d(layer, in, out, CNNWriter::Conv{}, weights.back(), biases.back());
  };
  add(3, 4);
  for (int i = 0; i < 10; ++i) add(4, 4);
  add(4, 2);
  writer.op("relu", {layer});
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  const std::vector<float> input = randomTensor(size_t(w * h * 3), 7);
  std::vector<float> expected = input;
  int channels = 3;
  for (size_t i = 0; i < weights.size(); ++i) {
    const int out = int(biases[i].size());
    expected = referenceConv3x3(expected, w, h, channels, out, weights[i], biases[i]);
    channels = out;
  }
  for (float& value : expected) value = std::max(value, 0.0f);
  expectClose(run(input, w, h, 3), expected, 1e-3f);

  char names[256] = {};
  ASSERT_EQ(clGetProgramInfo(engine.model.program, CL_PROGRAM_KERNEL_NAMES, sizeof names - 1, names, nullptr),
            CL_SUCCESS);
  std::vector<std::string> kernels;
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ';');) kernels.push_back(name);
  std::sort(kernels.begin(), kernels.end());
  EXPECT_EQ(kernels, (std::vector<std::string>{"kernel1", "kernel12", "kernel13", "kernel2"}));
}

TEST(MacroFilling, FillsSizesIntoAFreshCopyOfTheSource) {
  NNLayer layer(oeConv2D);
  layer.kernelSource =
      "T=INPUT_CHANNELS_T F4=INPUTS_4 HWC=HALF_WIDTH_CEIL HWF=HALF_WIDTH_FLOOR "
      "HHC=HALF_HEIGHT_CEIL SW=SOURCE_IMAGE_1_WIDTH O=+(STRIDES/2) A=ACTIVATION";
  layer.filter_width = layer.filter_height = 4;
  layer.source_image_width = 33;
  layer.strides = 2;
  layer.activation = acSigmoid;
  struct Case {
    int channels;
    bool strideOffsetMode;
    const char* expected;
  };
  const Case cases[] = {
      {16, false, "T=4 F4=TRUE HWC=2 HWF=1 HHC=2 SW=33 O=+(2/2) A=activationSigmoid"},
      {6, false, "T=6 F4=INPUTS_4 HWC=2 HWF=1 HHC=2 SW=33 O=+(2/2) A=activationSigmoid"},
      {8, true, "T=2 F4=TRUE HWC=2 HWF=1 HHC=2 SW=33 O=+((2-(4%2))/2) A=activationSigmoid"},
  };
  for (const Case& c : cases) {
    layer.source_image_channels = c.channels;
    ASSERT_TRUE(layer.applyMacros(c.strideOffsetMode));
    EXPECT_EQ(layer.filledSource, c.expected);
  }
  NNLayer empty(oeRelu);
  clearEngineErrors();
  EXPECT_FALSE(empty.applyMacros(false));
  EXPECT_NE(oclErrorLog.find("No kernel source for layer relu"), std::string::npos);
}

TEST(LaunchSizes, WorkGroupsDivideTheLaunchAndFollowTheShape) {
  NNLayer layer(oeRelu);
  layer.output_channels = 6;
  struct Case {
    int width, height, requestedLocal;
    kernelDimensionsEnum shape;
    size_t global0, global1, local0;
    cl_uint dims;
  };
  const Case cases[] = {
      {100, 3, 32, kdWidthHeight, 100, 3, 25, 2}, {97, 2, 16, kdWidthHeight, 97, 2, 1, 2},
      {1, 1, 32, kdChannels, 6, 1, 6, 1},         {40, 9, 16, kdSingle, 1, 1, 1, 1},
      {40, 9, 32, kdHeight, 9, 1, 9, 1},          {40, 9, 16, kdWidth, 40, 1, 10, 1},
      {5, 4, 16, kdAllElements, 120, 1, 15, 1},
  };
  for (const Case& c : cases) {
    NNImage out(c.width, c.height, 6, false, nullptr);
    size_t global[3], local[3];
    cl_uint dims = 0;
    layer.launchSizes(out, c.requestedLocal, c.shape, 0, global, local, dims);
    EXPECT_EQ(global[0], c.global0);
    EXPECT_EQ(global[1], c.global1);
    EXPECT_EQ(local[0], c.local0);
    EXPECT_EQ(dims, c.dims);
  }
}

TEST(ErrorCheck, NamesTheStatusAndWritesTheDeviceHeadingOnce) {
  clearEngineErrors();
  oclErrorPrefix = "net Vendor - Device";
  __oclCheckErrorEX(0, -1, nullptr, "NNInference/NNModel", 12);
  EXPECT_EQ(
      oclErrorLog,
      "net Vendor - Device!!! Error # -9999 (Unspecified Error) at line 12 , in file NNInference/NNModel !!!\n\n\n\n");
  clearEngineErrors();
  __oclCheckErrorEX(-20, 0, nullptr, "f", 1);
  EXPECT_NE(oclErrorLog.find("# -20 () at line 1"), std::string::npos);
  __oclCheckErrorEX(-70, 0, nullptr, "f", 2, "GlobalWorkSize: 1 1 1");
  EXPECT_NE(oclErrorLog.find("# -70 (Unspecified Error) at line 2 , in file f !!!\n\nGlobalWorkSize: 1 1 1\n\n"),
            std::string::npos);
  __oclCheckErrorEX(-54, 0, nullptr, "f", 3);
  EXPECT_NE(oclErrorLog.find("(CL_INVALID_WORK_GROUP_SIZE)"), std::string::npos);

  clearEngineErrors();
  oclErrorPrefix = "net Vendor - Device";
  NNreportError("first");
  NNreportError("second");
  EXPECT_EQ(oclErrorLog, "net Vendor - Device\nfirst\nsecond\n");
}

TEST(ErrorCollection, GetErrorTextHandsOverOnceAndSeparatesLineEndedMessages) {
  ErrorState owner;
  ModelLogicOpenCL backend(0, "net", &owner);
  backend.getErrorText();
  {
    // What the engine reports while the owner's state is current is the back end's.
    const ErrorStateScope scope(owner);
    collectErrorMessage("one\n");
    collectErrorMessage("two");
    collectErrorMessage("three");
    oclErrorLog = "device log";
  }
  // Outside it the thread reports into its own state, which no back end hands over.
  clearEngineErrors();
  collectErrorMessage("someone else's");
  oclErrorLog = "another log";
  EXPECT_EQ(backend.getErrorText(), "one\n\ntwothree\ndevice log");
  EXPECT_EQ(backend.getErrorText(), "");
  EXPECT_EQ(oclErrorLog, "another log");
  EXPECT_EQ(modelLogicErrorMessage, "someone else's");
  clearEngineErrors();
  modelLogicErrorMessage.clear();
}

TEST(TempLog, LineFormatHasNoLeadingZeros) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  EXPECT_EQ(formatTempLogLine(when, "text"), "2024-3-7 9:5:3 text\n\n");
}

TEST(Backend, ReportsModelFactsAndMemory) {
  ModelLogicOpenCL backend(0, "net");
  CNNWriter writer(2);
  const int in = writer.input();
  writer.op("mre1", {writer.op("relu", {in})});
  const std::vector<uint8_t> bytes = writer.bytes();
  ASSERT_TRUE(backend.initModel(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()), "", ""));
  EXPECT_EQ(backend.getModelTimestamp(), 19000);
  EXPECT_EQ(backend.getInputChannelCount(), 3);
  EXPECT_EQ(backend.getModelRAM(), 0u);
  const std::vector<float> input = randomTensor(10 * 8 * 3, 2);
  const image_template<float> out = backend.runModel(input.data(), 10, 8, 3);
  ASSERT_NE(out.data, nullptr) << backend.getErrorText();
  EXPECT_EQ(out.width, 10);
  EXPECT_EQ(out.numChannels, 3);
  EXPECT_NEAR(out.data[0], 1 / (1 + std::exp(-std::max(input[0], 0.0f))), 1e-5f);
  // Input, relu in place on it, sigmoid in place again: one buffer of 10·8·3 floats.
  EXPECT_EQ(backend.getModelRAM(), size_t(10 * 8 * 3 * 4));
  image_template<float> extra;
  EXPECT_FALSE(backend.getModelOutput(extra, 0));  // a version-2 file has no output list
  int count = 0;
  EXPECT_NE(backend.getNNEngineInformation("", &count).find("\nMemory needed: 0 Mb"), std::string::npos);
  EXPECT_GE(count, 1);
}

}  // namespace
