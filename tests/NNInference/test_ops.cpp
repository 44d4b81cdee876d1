// Every operation of the engine, checked against the plain reference of ops_reference.h
// on seeded random tensors over a table of shapes. A new operation adds its row to
// addOperations() (the table walk below fails until it has one), a new shape a row to kShapes.
//
// Each shape row becomes ONE model (compiled once) holding one layer per operation; the
// layers read the row's input or a few shared operands. Buffer sharing is off, so every
// layer's output can be read back afterwards; each reference is computed from the
// engine's own output of the layers it reads, so a fault shows at the layer that has it.
// Tolerances are relative: |got − expected| ≤ tolerance · (1 + |expected|). A NaN or
// infinite output fails at once.
#include <functional>
#include <map>
#include <set>

#include "NNOperation.h"
#include "nn_test_support.h"
#include "ops_reference.h"

namespace {

struct Shape {
  int width, height, channels;
  int stride, dilation, filter;  // of the convolution layers
  bool strideOffsetMode;
  const char* activation;
};

const Shape kShapes[] = {
    {5, 7, 3, 1, 1, 3, false, "relu"},  {7, 5, 4, 2, 1, 3, true, "line"},    {33, 7, 8, 1, 2, 5, false, "elu "},
    {1, 5, 1, 1, 1, 1, false, "sigm"},  {5, 1, 13, 1, 2, 4, true, "lre3"},   {33, 33, 16, 2, 1, 4, false, "lre1"},
    {7, 7, 32, 2, 2, 3, true, "relu"},  {8, 6, 16, 2, 1, 1, false, "line"},  {6, 33, 13, 2, 1, 5, true, "sigm"},
    {33, 5, 3, 2, 2, 4, false, "elu "}, {19, 3, 24, 1, 1, 3, false, "lre1"},
};

std::string describe(const Shape& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.channels) + " stride " +
         std::to_string(s.stride) + " dilation " + std::to_string(s.dilation) + " filter " + std::to_string(s.filter) +
         (s.strideOffsetMode ? " strideOffsetMode" : "") + " " + s.activation;
}

using Outputs = std::map<int, ref::Tensor>;

struct OpCheck {
  std::string op;
  int layer;
  float tolerance;
  std::function<ref::Tensor(const Outputs&)> expected;
};

// Builds one shape row's model: the layers, their references and the run-time settings.
class OpsModel {
 public:
  explicit OpsModel(const Shape& shape) : s(shape) {
    w.setInputsCount(2);  // the "zero" layer takes the second input size
    w.setStrideOffsetMode(s.strideOffsetMode ? 1 : 0);
  }

  std::vector<float> random(size_t count, float low = -0.5f, float high = 0.5f) {
    return randomTensor(count, ++seed, low, high);
  }

  void check(const std::string& op, int layer, float tolerance, std::function<ref::Tensor(const Outputs&)> expected) {
    checks.push_back({op, layer, tolerance, std::move(expected)});
  }

  CNNWriter w{5};
  const Shape s;
  std::vector<OpCheck> checks;
  std::vector<std::tuple<int, int, float>> arguments;  // layer, index, value
  std::vector<std::pair<int, int>> modes;              // layer, blur mode
  uint32_t seed = 1000;
};

// The operations of one row. Layer 0 is the input (values at histogram-bin centres in
// 0 … 1, so the median filters are exact); layer 1 a signed C-channel operand and
// layer 2 a 1-channel operand, both 1×1 convolutions of the input.
void addOperations(OpsModel& m) {
  CNNWriter& w = m.w;
  const Shape& s = m.s;
  const int C = s.channels;
  const int in = w.input(C);
  const bool rgb = C >= 3;
  const bool halvable = s.width >= 2 && s.height >= 2;

  CNNWriter::Conv one;
  one.filterWidth = one.filterHeight = 1;
  const std::vector<float> w1 = m.random(size_t(C) * C), b1 = m.random(C);
  const int signedOperand = w.conv2d(in, C, C, one, w1, b1);
  m.check("co2d 1x1", signedOperand, 1e-5f, [=](const Outputs& o) {
    return ref::conv2d(o.at(in), w1, b1, C, {1, 1, 1, 1, false, "line"});
  });
  const std::vector<float> w2 = m.random(C), b2 = m.random(1);
  const int oneChannel = w.conv2d(in, C, 1, one, w2, b2);
  const int A = in, B = signedOperand, B1 = oneChannel;

  // --- Convolutions with the row's filter, stride, dilation and activation ---
  CNNWriter::Conv conv;
  conv.filterWidth = conv.filterHeight = s.filter;
  conv.stride = s.stride, conv.dilation = s.dilation, conv.activation = s.activation;
  const ref::ConvShape shape{s.filter, s.filter, s.stride, s.dilation, s.strideOffsetMode, s.activation};
  for (int outChannels : {13, C}) {  // 13 = a part-filled last vector of sums, 8 or 16 wide
    const std::vector<float> weights = m.random(size_t(s.filter) * s.filter * C * outChannels);
    const std::vector<float> biases = m.random(outChannels);
    m.check("co2d", w.conv2d(A, C, outChannels, conv, weights, biases), 1e-4f,
            [=](const Outputs& o) { return ref::conv2d(o.at(A), weights, biases, outChannels, shape); });
  }
  {
    const std::vector<float> weights = m.random(size_t(s.filter) * s.filter * C), biases = m.random(C);
    m.check("depw", w.depthwise(A, C, conv, weights, biases), 1e-4f,
            [=](const Outputs& o) { return ref::depthwise(o.at(A), weights, biases, shape); });
  }
  {
    const std::vector<float> depth = m.random(size_t(s.filter) * s.filter * C), point = m.random(size_t(C) * 7);
    const std::vector<float> biases = m.random(7);
    m.check("sepa", w.separable(A, C, 7, conv, depth, point, biases), 1e-4f,
            [=](const Outputs& o) { return ref::separable(o.at(A), depth, point, biases, 7, shape); });
  }
  {
    const int inputs = s.width * s.height * C;
    const std::vector<float> weights = m.random(size_t(inputs) * 3), biases = m.random(3);
    m.check("dens", w.dense(B, inputs, 3, weights, biases, s.activation), 1e-4f,
            [=](const Outputs& o) { return ref::dense(o.at(B), weights, biases, 3, s.activation); });
  }

  // --- Pooling and resampling ---
  if (halvable) {
    m.check("maxp", w.maxPooling(B), 0, [=](const Outputs& o) { return ref::pool2(o.at(B), true); });
    m.check("avg2", w.averagePooling(B), 1e-6f, [=](const Outputs& o) { return ref::pool2(o.at(B), false); });
  }
  for (int pool : {2, 3})
    m.check("avg2 stride 1 pool " + std::to_string(pool), w.averagePooling(B, pool, 1), 1e-6f,
            [=](const Outputs& o) { return ref::averagePoolStride1(o.at(B), pool); });
  m.check("gavg", w.op("gavg", {B}), 1e-5f, [=](const Outputs& o) { return ref::globalPool(o.at(B), false); });
  m.check("gmax", w.op("gmax", {B}), 0, [=](const Outputs& o) { return ref::globalPool(o.at(B), true); });
  m.check("ups2", w.op("ups2", {B}), 0, [=](const Outputs& o) { return ref::upsampleNearest(o.at(B)); });
  m.check("upsb", w.op("upsb", {B}), 1e-6f, [=](const Outputs& o) { return ref::upsampleBilinear(o.at(B)); });

  // --- Element-wise ---
  m.check("add ", w.op("add ", {A, B}), 1e-6f,
          [=](const Outputs& o) { return ref::zip(o.at(A), o.at(B), [](float a, float b) { return a + b; }); });
  m.check("subt", w.op("subt", {A, B}), 1e-6f,
          [=](const Outputs& o) { return ref::zip(o.at(A), o.at(B), [](float a, float b) { return a - b; }); });
  m.check("mult", w.op("mult", {A, B}), 1e-6f, [=](const Outputs& o) { return ref::multiply(o.at(A), o.at(B)); });
  m.check("mult by 1 channel", w.op("mult", {A, B1}), 1e-6f,
          [=](const Outputs& o) { return ref::multiply(o.at(A), o.at(B1)); });
  m.check("inve", w.op("inve", {B}), 1e-6f,
          [=](const Outputs& o) { return ref::map(o.at(B), [](float x) { return 1 - x; }); });
  const std::vector<std::pair<const char*, const char*>> activations = {
      {"elu ", "elu "}, {"relu", "relu"}, {"lre3", "lre3"}, {"lre1", "lre1"}, {"mre1", "sigm"}};
  for (const auto& [op, code] : activations) {
    const std::string activation = code;
    m.check(op, w.op(op, {B}), 1e-5f,
            [=](const Outputs& o) { return ref::map(o.at(B), [&](float x) { return ref::activate(activation, x); }); });
  }
  m.check("Clip", w.clip(B, -5, 5), 0,
          [=](const Outputs& o) { return ref::map(o.at(B), [](float x) { return std::clamp(x, 0.0f, 1.0f); }); });
  const int linear = w.op("AX+B", {B});
  m.arguments.push_back({linear, 0, -1.5f});
  m.arguments.push_back({linear, 1, 0.25f});
  m.check("AX+B", linear, 1e-6f,
          [=](const Outputs& o) { return ref::map(o.at(B), [](float x) { return -1.5f * x + 0.25f; }); });

  // --- Data movement ---
  const int first = C > 1 ? 1 : 0;
  m.check("spli", w.split(B, first, C), 0, [=](const Outputs& o) { return ref::split(o.at(B), first, C); });
  m.check("conc 2", w.concatenate({A, B}), 0, [=](const Outputs& o) { return ref::concatenate({&o.at(A), &o.at(B)}); });
  m.check("conc 3", w.concatenate({A, B1, B}), 0, [=](const Outputs& o) {
    return ref::concatenate({&o.at(A), &o.at(B1), &o.at(B)});
  });
  const int W = s.width, H = s.height;
  m.check("Resh", w.reshape(B, W * H, 1, C), 0, [=](const Outputs& o) { return ref::reshape(o.at(B), W * H, 1, C); });
  m.check("Tile", w.tile(B, 2 * W + 1, H + 2, C + 1), 0,
          [=](const Outputs& o) { return ref::tile(o.at(B), 2 * W + 1, H + 2, C + 1); });
  m.check("tpos", w.transpose(B), 0, [=](const Outputs& o) { return ref::transpose(o.at(B)); });
  const int columns = w.reshape(B, 1, C, W * H);  // a C-row matrix for the product
  m.check("mmul", w.op("mmul", {A, columns}), 1e-5f,
          [=](const Outputs& o) { return ref::matmul(o.at(A), ref::reshape(o.at(B), 1, C, W * H)); });
  m.check("zero", w.zero(5), 0, [=](const Outputs&) { return ref::Tensor(W, H, 5); });

  // --- Group normalisation ---
  const int groups = C % 4 == 0 ? 4 : C == 3 ? 3 : 1;
  const std::vector<float> scales = m.random(C, 0.5f, 1.5f), offsets = m.random(C);
  m.check("grpn", w.groupNorm(B, groups, scales, offsets), 2e-4f,
          [=](const Outputs& o) { return ref::groupNorm(o.at(B), groups, scales, offsets); });

  // --- Image filters (on the input: values in 0 … 1) ---
  m.check("IIRH", w.filter("IIRH", {A}, {0.3f, 0.2f}), 1e-5f,
          [=](const Outputs& o) { return ref::iirHorizontal(o.at(A), 0.3f, 0.2f); });
  m.check("IIRV", w.filter("IIRV", {A}, {0.6f, 0.1f}), 1e-5f,
          [=](const Outputs& o) { return ref::iirVertical(o.at(A), 0.6f, 0.1f); });
  m.check("IIRB", w.filter("IIRB", {A}, {2.0f, 0.15f}), 1e-5f,
          [=](const Outputs& o) { return ref::switchableBlur(o.at(A), 0, 2.0f, 0.15f); });
  m.check("ideM", w.filter("ideM", {A}, {2.0f, 20.0f}), 1e-6f,
          [=](const Outputs& o) { return ref::median(o.at(A), 2, 20, false); });
  const std::vector<std::pair<float, float>> blurArguments = {{2.5f, 0.2f}, {2.0f, 0.3f}, {1.0f, 0.08f}, {2.0f, 0.1f}};
  for (int mode = 0; mode < 3; ++mode) {  // mode 3 converts its input in place: it comes last
    if (mode == 1 && !rgb) continue;
    const auto [a0, a1] = blurArguments[size_t(mode)];
    const int layer = w.filter("SBlu", {A}, {a0, a1});
    m.modes.push_back({layer, mode});
    m.check("SBlu mode " + std::to_string(mode), layer, 1e-4f,
            [=](const Outputs& o) { return ref::switchableBlur(o.at(A), mode, a0, a1); });
  }
  if (!rgb) return;
  m.check("Bila", w.filter("Bila", {A}, {1.2f, 4.0f}), 1e-4f,
          [=](const Outputs& o) { return ref::bilateral(o.at(A), 1.2f, 4.0f); });
  m.check("Satu", w.filter("Satu", {A}, {1.7f}), 1e-6f,
          [=](const Outputs& o) { return ref::saturation(o.at(A), 1.7f); });
  if (C == 3) {
    const std::vector<float> mix = {0.9f, 0.7f, 0.05f, 0.3f, 0.05f, 0.4f};
    m.check("Mix2", w.filter("Mix2", {A, B}, mix), 1e-5f,
            [=](const Outputs& o) { return ref::mix2(o.at(A), o.at(B), mix); });
  }
  const int luma = w.filter("SBlu", {A}, {2.0f, 0.1f});
  m.modes.push_back({luma, 3});
  m.check("SBlu mode 3", luma, 1e-4f, [=](const Outputs& o) { return ref::switchableBlur(o.at(A), 3, 2.0f, 0.1f); });
}

// Every row of the engine's operation table that runs a kernel has a check above, in some
// shape row; a check's name starts with the operation's four characters.
TEST(OpsTable, EveryOperationWithAKernelHasACheck) {
  std::set<std::string> checked;
  for (const Shape& s : kShapes) {
    OpsModel model(s);
    addOperations(model);
    for (const OpCheck& check : model.checks) checked.insert(check.op.substr(0, 4));
  }
  for (const NNOperation& row : operationTable()) {
    if (!row.kernels) continue;
    EXPECT_EQ(checked.count(fourCCText(row.code)), 1u) << "\"" << fourCCText(row.code) << "\" has no check";
  }
}

class Ops : public EngineTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(Ops, MatchReference) {
  const Shape& s = GetParam();
  OpsModel model(s);
  addOperations(model);
  ASSERT_TRUE(load(model.w)) << messages << oclErrorLog;
  engine.setBufferSharing(false);
  for (const auto& [layer, index, value] : model.arguments) engine.setLayerArgument(layer, index, value);
  for (const auto& [layer, mode] : model.modes) engine.setLayerMode(layer, mode);

  // Bin centres of a 256-bin histogram, so rounding never moves a value to another bin.
  std::vector<float> input(size_t(s.width) * s.height * s.channels);
  std::mt19937 generator(s.width * 1000 + s.height * 100 + s.channels);
  for (float& v : input) v = (float(generator() % 255) + 0.5f) / 255.0f;
  ASSERT_NE(run(input, s.width, s.height, s.channels), nullptr) << messages << oclErrorLog;

  Outputs outputs;
  outputs[0] = ref::Tensor(s.width, s.height, s.channels);
  outputs[0].v = input;  // the engine may restore its input only up to rounding (blur mode 3)
  for (int layer = 1; layer < model.w.layerCount(); ++layer) {
    const image_template<float> image = engine.readLayerOutput(layer);
    ASSERT_NE(image.data, nullptr) << "layer " << layer << " read back failed";
    ref::Tensor t(image.width, image.height, image.numChannels);
    std::copy_n(image.data, t.v.size(), t.v.begin());
    outputs[layer] = std::move(t);
  }

  for (const OpCheck& check : model.checks) {
    SCOPED_TRACE(check.op + " (layer " + std::to_string(check.layer) + ")");
    const ref::Tensor expected = check.expected(outputs);
    const ref::Tensor& got = outputs.at(check.layer);
    ASSERT_EQ(std::make_tuple(got.w, got.h, got.c), std::make_tuple(expected.w, expected.h, expected.c));
    for (size_t i = 0; i < got.v.size(); ++i) {
      ASSERT_TRUE(std::isfinite(got.v[i])) << "element " << i << " is " << got.v[i];
      const float error = std::fabs(got.v[i] - expected.v[i]);
      ASSERT_LE(error, check.tolerance * (1 + std::fabs(expected.v[i])))
          << "element " << i << " (x " << i / got.c % got.w << ", y " << i / got.c / got.w << ", c " << i % got.c
          << "): got " << got.v[i] << ", expected " << expected.v[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Ops, ::testing::ValuesIn(kShapes), [](const auto& info) {
  std::string name = describe(info.param);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
