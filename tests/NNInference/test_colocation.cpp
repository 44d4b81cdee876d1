// Buffer sharing: which layer writes into which buffer, how large shared buffers are,
// and, on random graphs, that sharing never changes a result.
#include <algorithm>

#include "nn_test_support.h"

namespace {

// Helpers that read the engine's internals after a load and allocation.
class ColocationTest : public EngineTest {
 protected:
  // colocationIndex per layer. The tests expect −1 for a layer keeping its own buffer, otherwise
  // the index of the layer whose buffer it writes into.
  std::vector<int> colocation() {
    std::vector<int> result;
    for (auto& layer : engine.model.layers) result.push_back(layer->colocationIndex);
    return result;
  }
  // at() throws on an index outside the images.
  const NNImage& image(int i) { return *engine.model.images.at(size_t(i)); }
};

// The default Conv is used as a 3×3 filter, matching the 9·in·out weight counts below.
CNNWriter::Conv conv3x3() { return CNNWriter::Conv{}; }

TEST_F(ColocationTest, AnElementWiseLastReaderWritesOverItsInput) {
  // 0 input → 1 conv → 2 relu → 3 conv
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int c1 = writer.conv2d(in, 3, 4, conv3x3(), randomTensor(9 * 3 * 4, 1), randomTensor(4, 2));
  const int r = writer.op("relu", {c1});
  writer.conv2d(r, 4, 2, conv3x3(), randomTensor(9 * 4 * 2, 3), std::vector<float>(2));
  ASSERT_TRUE(load(writer));
  ASSERT_TRUE(engine.allocate(16, 8, 3)) << messages;
  // The relu writes over the first conv; the second conv may not write over its own input,
  // so it reuses the input image's buffer, which nothing reads any more.
  EXPECT_EQ(colocation(), (std::vector<int>{-1, -1, 1, 0}));
  // The relu image borrows its buffer instead of owning one.
  EXPECT_FALSE(image(2).ownsBuffer);
  EXPECT_EQ(image(2).buffer, image(1).buffer);
  EXPECT_EQ(image(3).buffer, image(0).buffer);
  // Buffers are as large as the largest image placed in them, but memory counts the owners' own sizes.
  EXPECT_EQ(image(0).allocatedSize, size_t(16 * 8 * 3));
  // Only owners count: (16·8·3 + 16·8·4) floats at 4 bytes each, i.e. 896·4 = 3584 bytes.
  EXPECT_EQ(engine.model.getImagesMemorySize(), size_t((16 * 8 * 3 + 16 * 8 * 4) * 4));
}

TEST_F(ColocationTest, SharedBuffersGrowToTheirLargestImage) {
  // 0 input(1 ch) → 1 conv(8 ch) → 2 conv(2 ch) → 3 conv(16 ch): layer 3 lands in layer 1's
  // buffer only after layer 2 has read it; the input's small buffer takes layer 2 and must grow.
  CNNWriter writer(5);
  const int in = writer.input(1);
  const int c1 = writer.conv2d(in, 1, 8, conv3x3(), randomTensor(9 * 8, 1), std::vector<float>(8));
  const int c2 = writer.conv2d(c1, 8, 2, conv3x3(), randomTensor(9 * 8 * 2, 2), std::vector<float>(2));
  writer.conv2d(c2, 2, 16, conv3x3(), randomTensor(9 * 2 * 16, 3), std::vector<float>(16));
  ASSERT_TRUE(load(writer));
  ASSERT_TRUE(engine.allocate(10, 10, 1)) << messages;
  EXPECT_EQ(colocation(), (std::vector<int>{-1, -1, 0, 1}));
  // The input's 10·10·1 buffer grows to hold layer 2's 10·10·2 values.
  EXPECT_EQ(image(0).allocatedSize, size_t(10 * 10 * 2));
  // Layer 1's 10·10·8 buffer grows to layer 3's 10·10·16.
  EXPECT_EQ(image(1).allocatedSize, size_t(10 * 10 * 16));
}

TEST_F(ColocationTest, ALayerOnTheOutputListIsNeverOverwritten) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int early = writer.conv2d(in, 3, 3, conv3x3(), randomTensor(27 * 3, 4), randomTensor(3, 5));
  int last = early;
  // A chain of element-wise ops that could otherwise write in place, back through to the early
  // conv.
  for (const char* op : {"relu", "inve", "mre1", "lre1"}) last = writer.op(op, {last});
  last = writer.conv2d(last, 3, 3, conv3x3(), randomTensor(27 * 3, 6), std::vector<float>(3));
  writer.op("elu ", {last});
  writer.addOutputIndex(early);
  ASSERT_TRUE(load(writer));
  const std::vector<float> input = randomTensor(12 * 9 * 3, 7);
  ASSERT_NE(run(input, 12, 9, 3), nullptr);
  const std::vector<int> coloc = colocation();
  // The writer index of early equals its layer index, so no layer may name it as its host buffer.
  for (size_t i = 0; i < coloc.size(); ++i) EXPECT_NE(coloc[i], early) << "layer " << i;

  image_template<float> shared = engine.model.getOutputBuffer2(engine.queue, 0);
  ASSERT_NE(shared.data, nullptr);
  const std::vector<float> sharedValues(shared.data, shared.data + 12 * 9 * 3);
  // Rerunning without sharing must give the same extra output.
  engine.setBufferSharing(false);
  ASSERT_NE(run(input, 12, 9, 3), nullptr);
  image_template<float> separate = engine.model.getOutputBuffer2(engine.queue, 0);
  ASSERT_NE(separate.data, nullptr);
  EXPECT_EQ(sharedValues, std::vector<float>(separate.data, separate.data + 12 * 9 * 3));
  // Only one extra output exists, so index 1 yields no data.
  EXPECT_EQ(engine.model.getOutputBuffer2(engine.queue, 1).data, nullptr);
}

TEST_F(ColocationTest, SizingAgainStartsTheCountsFromScratch) {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int a = writer.op("relu", {in});
  const int b = writer.conv2d(a, 3, 4, conv3x3(), randomTensor(9 * 3 * 4, 1), std::vector<float>(4));
  // b is read by both inve and add, giving it two consumers.
  writer.op("add ", {b, writer.op("inve", {b})});
  ASSERT_TRUE(load(writer));
  ASSERT_TRUE(engine.allocate(8, 8, 3));
  const std::vector<int> first = colocation();
  std::vector<int> consumers;
  for (auto& layer : engine.model.layers) consumers.push_back(layer->consumers);
  ASSERT_TRUE(engine.allocate(12, 6, 3));
  EXPECT_EQ(colocation(), first);
  // Consumer counts equal those of the first sizing, so they are rebuilt, not added to.
  for (size_t i = 0; i < consumers.size(); ++i) EXPECT_EQ(engine.model.layers[i]->consumers, consumers[i]);
}

// ---------------------------------------------------------------- random graphs

struct Shape {
  // Tracks each layer's output shape so the generator only emits valid operations.
  int width, height, channels;
};

// Builds a random valid graph over an input of width × height × 3. Every kind of sharing
// arises: in-place chains, long-lived skip connections, two- and three-input readers,
// size changes through pooling and upsampling, dead ends and extra outputs.
CNNWriter randomGraph(uint32_t seed, int width, int height) {
  // A fixed seed gives the same graph on every run.
  std::mt19937 random(seed);
  auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  CNNWriter writer(5);
  std::vector<Shape> shapes;
  shapes.push_back({width, height, 3});
  writer.input(3);
  // The target is 10–23 layers, the input included.
  const int layerTarget = 10 + pick(14);
  while (int(shapes.size()) < layerTarget) {
    // Reads one of the last four layers, clamped to layer 0 early on.
    const int a = int(shapes.size()) - 1 - std::min(pick(4), int(shapes.size()) - 1);  // mostly recent layers
    const Shape s = shapes[size_t(a)];
    std::vector<int> sameShape;
    for (int j = 0; j < int(shapes.size()); ++j)
      if (j != a && shapes[size_t(j)].width == s.width && shapes[size_t(j)].height == s.height) sameShape.push_back(j);
    // Cases 0 and 1 both build a conv, making it twice as likely as the others.
    switch (pick(8)) {
      case 0:
      case 1: {
        const int out = 1 + pick(8);
        CNNWriter::Conv conv;
        conv.filterWidth = conv.filterHeight = pick(2) ? 3 : 1;
        conv.activation = pick(2) ? "relu" : "line";
        writer.conv2d(
            a, s.channels, out, conv,
            randomTensor(size_t(conv.filterWidth * conv.filterWidth * s.channels * out), seed + 7 * shapes.size()),
            randomTensor(size_t(out), seed + 13 * shapes.size()));
        shapes.push_back({s.width, s.height, out});
        break;
      }
      case 2: {
        const char* ops[] = {"relu", "inve", "mre1", "lre3", "elu ", "AX+B"};
        writer.op(ops[pick(6)], {a});
        shapes.push_back(s);
        break;
      }
      case 3: {
        std::vector<int> same;
        for (int j : sameShape)
          if (shapes[size_t(j)].channels == s.channels) same.push_back(j);
        // With no partner nothing is added, and the loop draws again.
        if (same.empty()) break;
        const char* ops[] = {"add ", "subt", "mult"};
        writer.op(ops[pick(3)], {a, same[size_t(pick(int(same.size())))]});
        shapes.push_back(s);
        break;
      }
      case 4: {
        if (sameShape.empty()) break;
        const int b = sameShape[size_t(pick(int(sameShape.size())))];
        int channels = s.channels + shapes[size_t(b)].channels;
        std::vector<int> inputs = {a, b};
        if (pick(2) && sameShape.size() > 1) {
          const int c = sameShape[size_t(pick(int(sameShape.size())))];
          inputs.push_back(c);
          channels += shapes[size_t(c)].channels;
        }
        writer.concatenate(inputs);
        shapes.push_back({s.width, s.height, channels});
        break;
      }
      case 5:
        // Pooling needs even sizes and at least 4 columns, so the result stays at least 2 wide.
        if (s.width % 2 || s.height % 2 || s.width < 4) break;
        writer.maxPooling(a);
        shapes.push_back({s.width / 2, s.height / 2, s.channels});
        break;
      case 6:
        // Upsampling is allowed only up to the input width, so images never exceed twice it.
        if (s.width > width) break;
        writer.op(pick(2) ? "ups2" : "upsb", {a});
        shapes.push_back({s.width * 2, s.height * 2, s.channels});
        break;
      // An extra output adds no layer, so the loop continues with the same count.
      case 7: writer.addOutputIndex(a); break;
    }
  }
  return writer;
}

std::vector<std::vector<float>> outputs(NNInference& engine) {
  std::vector<std::vector<float>> result;
  const NNImage& last = *engine.model.images.back();
  // The final layer's values are read from its host copy after the run.
  const float* data = engine.model.images.back()->host.data();
  result.emplace_back(data, data + last.elementCount());
  for (size_t i = 0; i < engine.model.outputImageIndices.size(); ++i) {
    const image_template<float> extra = engine.model.getOutputBuffer2(engine.queue, int(i));
    result.emplace_back(extra.data, extra.data + extra.elementCount());
  }
  return result;
}

TEST_F(ColocationTest, SharingNeverChangesTheResultsOfRandomGraphs) {
  int folds = 0;  // concatenations read straight by their convolution
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Widths are 4, 8 or 12. Example: seed 4 gives width 8 and height 4 + 2 = 6.
    const int width = 4 * (1 + int(seed % 3)), height = 4 * (1 + int(seed % 2)) + (seed % 4 == 0 ? 2 : 0);
    ASSERT_TRUE(load(randomGraph(seed, width, height))) << oclErrorLog;
    const std::vector<float> input = randomTensor(size_t(width * height * 3), seed);
    engine.setBufferSharing(true);
    ASSERT_NE(run(input, width, height, 3), nullptr) << messages << oclErrorLog;
    const auto shared = outputs(engine);
    size_t borrowers = 0;
    for (auto& image : engine.model.images) borrowers += image->ownsBuffer ? 0 : 1;
    // Every generated graph must actually share at least one buffer.
    EXPECT_GT(borrowers, 0u);
    for (auto& layer : engine.model.layers) folds += layer->foldedInto >= 0 ? 1 : 0;

    engine.setBufferSharing(false);
    ASSERT_NE(run(input, width, height, 3), nullptr) << messages << oclErrorLog;
    const auto separate = outputs(engine);
    ASSERT_EQ(shared.size(), separate.size());
    for (size_t o = 0; o < shared.size(); ++o) {
      // Infinite outputs could still compare equal, so finiteness is checked before the
      // comparison.
      for (float v : separate[o]) ASSERT_TRUE(std::isfinite(v));
      EXPECT_EQ(shared[o], separate[o]) << "output " << o;
    }
  }
  // Across all seeds at least one concatenation must be folded.
  EXPECT_GT(folds, 0);
}

}  // namespace
