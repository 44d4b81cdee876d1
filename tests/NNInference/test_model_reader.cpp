// The model reader: header fields of every file version, payload rules, and every
// rejection with its message. A failed read leaves no model behind.
#include "nn_test_support.h"

namespace {

// Adds raw-byte loading and checked layer access to the engine fixture. Every test here works on
// the fixture's single engine.
class ModelReaderTest : public EngineTest {
 protected:
  // An empty vector's data() may be null, and a null pointer fails before any size check, as
  // NoContextOrNoDataFailsAtOnce shows. Passing a static byte with size 0 lets the "Model has 0
  // size" check be reached instead.
  bool loadBytes(const std::vector<uint8_t>& bytes) {
    static const uint8_t nothing = 0;  // an empty model still comes with a valid pointer
    return engine.loadModelFromMemory(bytes.empty() ? &nothing : bytes.data(), bytes.size());
  }
  // at() throws on a bad index rather than reading past the layer list.
  const NNLayer& layer(int i) { return *engine.model.layers.at(size_t(i)); }
};

// input → 3×3 conv → relu, with every header field the version can carry set to a non-default.
CNNWriter smallModel(int version) {
  // Each version gets a header field only from the version that stores it: timestamp and
  // stride-offset mode from 3, inputs count and 4 input channels from 4, dilation 2 from 2, and an
  // output index from 5.
  CNNWriter writer(version);
  if (version >= 3) {
    writer.setTimestamp(20240307);
    writer.setStrideOffsetMode(1);
  }
  if (version >= 4) writer.setInputsCount(1);
  const int in = writer.input(version >= 4 ? 4 : 3);
  const int channels = version >= 4 ? 4 : 3;
  CNNWriter::Conv conv;
  conv.dilation = version >= 2 ? 2 : 1;
  conv.activation = "relu";
  const int c = writer.conv2d(in, channels, 5, conv, randomTensor(size_t(9 * channels * 5), 1), randomTensor(5, 2));
  writer.op("relu", {c});
  if (version >= 5) writer.addOutputIndex(c);
  return writer;
}

// Files older than 3 read the timestamp as 19000 and stride-offset mode as 0. For example, version
// 4 has 4 input channels, so the convolution must hold 9·4·5 = 180 weights.
TEST_F(ModelReaderTest, ReadsTheHeaderAndLayersOfEveryVersion) {
  struct Case {
    int version, timestamp, inputChannels, dilation, strideOffsetMode;
    size_t outputs;
  };
  const Case cases[] = {
      {CNNWriter::kUnversioned, 0, 3, 1, 0, 0},
      {0, 19000, 3, 1, 0, 0},
      {1, 19000, 3, 1, 0, 0},
      {2, 19000, 3, 2, 0, 0},
      {3, 20240307, 3, 2, 1, 0},
      {4, 20240307, 4, 2, 1, 0},
      {5, 20240307, 4, 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    ASSERT_TRUE(load(smallModel(c.version))) << oclErrorLog;
    EXPECT_TRUE(engine.modelLoaded);
    ASSERT_EQ(engine.model.layers.size(), 3u);
    EXPECT_EQ(engine.model.timestamp, c.timestamp);
    EXPECT_EQ(engine.model.strideOffsetMode, c.strideOffsetMode);
    EXPECT_EQ(engine.model.outputImageIndices.size(), c.outputs);
    EXPECT_EQ(engine.model.getInputChannelCount(0), c.inputChannels);
    EXPECT_EQ(layer(1).dilation_rate, c.dilation);
    EXPECT_EQ(layer(1).activation, acRelu);
    EXPECT_EQ(layer(1).output_channels, 5);
    EXPECT_EQ(layer(1).weights.size(), size_t(9 * c.inputChannels * 5));
    EXPECT_EQ(layer(2).operation, oeRelu);
    EXPECT_EQ(layer(2).inboundLayers[0], 1);
  }
}

// Byte 12 begins the fourth header word. Both versions contain that word, but version 3 skips it
// and keeps inputsCount at 1, while version 4 reads the 2.
TEST_F(ModelReaderTest, VersionThreeDiscardsTheInputsCountWordThatVersionFourReads) {
  for (int version : {3, 4}) {
    CNNWriter writer(version);
    std::vector<uint8_t> bytes = [&] {
      writer.input();
      return writer.bytes();
    }();
    bytes[12] = 2;  // the fourth header word: magic, version, timestamp, then this one
    ASSERT_TRUE(loadBytes(bytes)) << oclErrorLog;
    EXPECT_EQ(engine.model.inputsCount, version == 3 ? 1 : 2);
  }
}

TEST_F(ModelReaderTest, PayloadRules) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  // A stride pair (1, 2) keeps the second value.
  std::vector<uint8_t> pool;
  // A maxp payload of stride pair (1, 2) followed by pool values 2, 2. Only the second stride is
  // kept, giving strides 2 and pool_size 2.
  for (int v : {1, 2, 2, 2}) CNNWriter::putInt(pool, v);
  const int p = writer.raw(CNNWriter::links({in}), "maxp", pool);
  // A depth-wise layer whose stored C_out differs from C_in ends with C_in channels.
  std::vector<uint8_t> depthwise;
  for (int v : {1, 1, 1, 1}) CNNWriter::putInt(depthwise, v);
  CNNWriter::putCode(depthwise, "line");
  // 21 weights = 7 · 1 · 1 · 3, followed by a bias count of 0. The stored C_out of 7 is still
  // replaced by C_in, giving 3 output channels.
  for (int v : {7, 1, 1, 3}) CNNWriter::putInt(depthwise, v);  // C_out 7, 1×1 filter, C_in 3
  for (int i = 0; i < 21; ++i) CNNWriter::putFloat(depthwise, 0.5f);
  CNNWriter::putInt(depthwise, 0);
  const int d = writer.raw(CNNWriter::links({p}), "depw", depthwise);
  // An unknown code has no payload: the next record starts at the very next byte.
  const int unknown = writer.raw(CNNWriter::links({d}), "wxyz", {});
  writer.op("inve", {unknown});
  ASSERT_TRUE(load(writer)) << oclErrorLog;
  EXPECT_EQ(layer(1).strides, 2);
  EXPECT_EQ(layer(1).pool_size, 2);
  EXPECT_EQ(layer(2).output_channels, 3);
  EXPECT_EQ(layer(3).operation, fourCC("wxyz"));
  EXPECT_EQ(layer(4).operation, oeInvert);
  EXPECT_EQ(layer(4).inboundLayers[0], 3);
}

// A negative count loads as success with no layers, but allocate then fails because there is
// nothing to size.
TEST_F(ModelReaderTest, ANegativeLayerCountLoadsAnEmptyModel) {
  CNNWriter writer(2);
  writer.input();
  writer.overrideLayerCount(-3);
  EXPECT_TRUE(load(writer));
  EXPECT_TRUE(engine.model.layers.empty());
  EXPECT_FALSE(engine.allocate(8, 8, 3));
}

// Every broken file must fail, log its message, and leave nothing loaded: no layers, no program,
// and modelLoaded false.
TEST_F(ModelReaderTest, RejectsBrokenFilesWithTheirMessage) {
  auto withLayerCount = [](int count) {
    CNNWriter writer(5);
    const int in = writer.input(3);
    writer.op("relu", {in});
    writer.overrideLayerCount(count);
    return writer.bytes();
  };
  auto badMarker = [] {
    CNNWriter writer(5);
    writer.input(3);
    writer.overrideMarker("LAYX");
    return writer.bytes();
  };
  auto linked = [](int link) {
    CNNWriter writer(1);
    const int in = writer.input();
    CNNLinks links = CNNWriter::links({in});
    // Slot 1 is the add's second input. Layer 1 is the add itself, so -2, 1 and 7 give a negative
    // link, a self link and a forward link.
    links[1] = link;
    writer.raw(links, "add ", {});
    return writer.bytes();
  };
  auto fourInputConcatenation = [] {
    CNNWriter writer(1);
    const int in = writer.input();
    writer.raw(CNNWriter::links({in, in, in, in}), "conc", {});
    return writer.bytes();
  };
  // A file holding one layer after its input: `code` with `payload`.
  auto oneLayer = [](const char* code, const std::vector<uint8_t>& payload) {
    CNNWriter writer(1);
    const int in = writer.input();
    writer.raw(CNNWriter::links({in}), code, payload);
    return writer.bytes();
  };
  auto putInts = [](std::vector<uint8_t>& payload, std::initializer_list<int> values) {
    for (int v : values) CNNWriter::putInt(payload, v);
  };
  auto putOnes = [](std::vector<uint8_t>& payload, int count) {
    for (int i = 0; i < count; ++i) CNNWriter::putFloat(payload, 1.0f);
  };
  // A convolution payload's head: stride pair (1, 1), linear activation, then `sizes`.
  auto convolution = [&](std::initializer_list<int> sizes) {
    std::vector<uint8_t> payload;
    putInts(payload, {1, 1});
    CNNWriter::putCode(payload, "line");
    putInts(payload, sizes);
    return payload;
  };
  // A 1×1 convolution from 3 to 4 channels whose file counts `count` biases.
  auto biasCount = [&](int count) {
    std::vector<uint8_t> payload = convolution({4, 1, 1, 3});
    putOnes(payload, 12);
    putInts(payload, {count});
    putOnes(payload, count);
    return oneLayer("co2d", payload);
  };
  auto groupNormFrom3To4 = [&] {
    std::vector<uint8_t> payload;
    // Four offsets against three scales would change the channel count, which group norm must not
    // do.
    putInts(payload, {1, 3});  // one group, three scales
    putOnes(payload, 3);
    putInts(payload, {4});  // four offsets
    putOnes(payload, 4);
    return oneLayer("grpn", payload);
  };
  // Depth-wise weights for 3 channels, point-wise weights for 5.
  auto separableHalvesDisagree = [&] {
    // The depth-wise half covers 3 channels (3 weights) and the point-wise half expects 5 inputs
    // (10 weights = 2·5). The mismatch between the halves is refused.
    std::vector<uint8_t> payload = convolution({2, 1, 1, 3});
    putOnes(payload, 3);
    putInts(payload, {2, 1, 1, 5});
    putOnes(payload, 10);
    putInts(payload, {0});
    return oneLayer("sepa", payload);
  };
  auto lastPayloadCut = [] {
    CNNWriter writer(1);
    const int in = writer.input();
    CNNWriter::Conv conv;
    writer.conv2d(in, 3, 8, conv, randomTensor(9 * 3 * 8, 3), randomTensor(8, 4));
    std::vector<uint8_t> bytes = writer.bytes();
    // 20 bytes are 5 of the 8 four-byte biases, so the file ends inside the last layer's payload.
    bytes.resize(bytes.size() - 20);  // inside the biases of the last layer
    return bytes;
  };
  auto weightSizes = [&](std::initializer_list<int> sizes) { return oneLayer("co2d", convolution(sizes)); };
  auto inputsDeclared = [](int count) {
    CNNWriter writer(4);
    writer.input(3);
    writer.setInputsCount(count);
    return writer.bytes();
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Sizes such as 60000·7·7·60000 ask for more bytes than the file has. Four sizes of 2e9 overflow
  // when multiplied, and must still be reported as truncation rather than wrapping to a small
  // count.
  const Case cases[] = {
      {"empty", {}, "Fatal NN error: Model has 0 size"},
      {"zero layers", withLayerCount(0), "Fatal NN error: No layers in model"},
      {"bad marker", badMarker(), "Fatal NN error: File corrupt"},
      {"no inputs declared", inputsDeclared(0), "Fatal NN error: File corrupt: 0 inputs declared"},
      {"a million inputs", inputsDeclared(1 << 20), "Fatal NN error: File corrupt: 1048576 inputs declared"},
      {"fewer records than counted", withLayerCount(3), "Fatal NN error: Model truncated"},
      {"short last payload", lastPayloadCut(), "Fatal NN error: Model truncated"},
      {"weights beyond the file", weightSizes({60000, 7, 7, 60000}), "Fatal NN error: Model truncated"},
      {"a 0 x 3 filter", weightSizes({1, 0, 3, 3, 0}), "Fatal NN error: load layer exception:1"},
      {"sizes whose product overflows", weightSizes({2000000000, 2000000000, 2000000000, 2000000000}),
       "Fatal NN error: Model truncated"},
      {"link -2", linked(-2), "Fatal NN error: load layer error, model corrupt:1"},
      {"link to itself", linked(1), "Fatal NN error: load layer error, model corrupt:1"},
      {"link ahead", linked(7), "Fatal NN error: load layer error, model corrupt:1"},
      {"four-input concatenation", fourInputConcatenation(), "Fatal NN error: load layer exception:1"},
      {"negative array size", biasCount(-5), "Fatal NN error: load layer exception:1"},
      {"fewer biases than outputs", biasCount(3), "Fatal NN error: load layer exception:1"},
      {"more biases than outputs", biasCount(5), "Fatal NN error: load layer exception:1"},
      {"group norm that changes the channels", groupNormFrom3To4(), "Fatal NN error: load layer exception:1"},
      {"separable halves on other channels", separableHalvesDisagree(), "Fatal NN error: load layer exception:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearEngineErrors();
    EXPECT_FALSE(loadBytes(c.bytes));
    EXPECT_NE(oclErrorLog.find(c.message), std::string::npos) << oclErrorLog;
    EXPECT_TRUE(engine.model.layers.empty());
    EXPECT_EQ(engine.model.program, nullptr);
    EXPECT_FALSE(engine.modelLoaded);
  }
}

// A null data pointer fails even with a size given. An engine that was never initialised has no
// context and refuses a valid file.
TEST_F(ModelReaderTest, NoContextOrNoDataFailsAtOnce) {
  const std::vector<uint8_t> bytes = smallModel(5).bytes();
  EXPECT_FALSE(engine.loadModelFromMemory(nullptr, 10));
  NNInference uninitialised;
  EXPECT_FALSE(uninitialised.loadModelFromMemory(bytes.data(), bytes.size()));
}

}  // namespace
