// The model wrapper and its tiled prediction, with small networks written by the model
// writer and run on the OpenCL device.
//
// Sections:
//   1. Networks, images and references
//   2. Tile geometry and resampling modes against references
//   3. Progress, cancel, usage counter
//   4. The process-wide guard across threads
//   5. Temp log
//   6. Error texts and refused arguments
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "AILayersClass.h"
#include "CNNWriter.h"
#include "private_folder.h"
#include "settings.h"
#include "small_networks.h"

namespace {

// ---------------------------------------------------------------------------
// 1. Networks, images and references
// ---------------------------------------------------------------------------

// Halves the size: breaks the contract that the answer has the tile's size.
std::vector<uint8_t> halvingNetwork() {
  CNNWriter writer;
  writer.maxPooling(writer.input(3));
  return writer.bytes();
}

// A wrapper with its network loaded; the back end keeps a pointer to the model bytes.
// An owned float image that releases itself.
struct Image {
  image_template<float> view{};
  Image(int w, int h, int c, unsigned seed) {
    EXPECT_TRUE(view.allocate(w, h, c));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t i = 0; i < view.elementCount(); ++i) view.data[i] = unit(rng);
  }
  ~Image() { delete[] view.data; }
  float at(int x, int y, int c) const {
    x = std::clamp(x, 0, view.width - 1);
    y = std::clamp(y, 0, view.height - 1);
    return view.data[(size_t(y) * view.width + x) * view.numChannels + c];
  }
};

// Largest absolute difference; fails at once on NaN or Inf.
float maxDifference(image_template<float> got, const std::vector<float>& want) {
  EXPECT_EQ(got.elementCount(), want.size());
  float worst = 0.0f;
  for (size_t i = 0; i < want.size() && i < got.elementCount(); ++i) {
    if (!std::isfinite(got.data[i])) {
      ADD_FAILURE() << "non-finite element " << i;
      return INFINITY;
    }
    worst = std::max(worst, std::fabs(got.data[i] - want[i]));
  }
  return worst;
}

std::vector<float> copyOf(image_template<float> image) {
  return std::vector<float>(image.data, image.data + image.elementCount());
}

// The tiled prediction written the straightforward way: every tile is cut at full
// resolution with its own clamped coordinates, reduced, run through the network, enlarged
// whole by the resampling kernels, and its core looked up pixel by pixel.
std::vector<float> referenceTiles(AILayers& ai, const Image& source, int T, int S, int factor) {
  const int W = source.view.width, H = source.view.height, C = source.view.numChannels;
  const int K = std::abs(factor), Sf = S * K, Tf = T * K, M = (Tf - Sf) / 2;
  std::vector<float> out;
  for (int yc = 0; yc < H; yc += Sf) {
    for (int xc = 0; xc < W; xc += Sf) {
      image_template<float> tile{};
      tile.allocate(Tf, Tf, C);
      for (int j = 0; j < Tf; ++j)
        for (int i = 0; i < Tf; ++i)
          for (int c = 0; c < C; ++c) tile.data[(size_t(j) * Tf + i) * C + c] = source.at(xc - M + i, yc - M + j, c);
      image_template<float> low{}, residue{};
      if (factor < -1)
        imageNonDestructiveDownscale(tile, K, low, residue);
      else if (K >= 2)
        imageDownscale(tile, K, low);
      const image_template<float> answer = ai.predictImageFloat(K >= 2 ? low : tile, false, true);
      EXPECT_EQ(answer.width, T);
      if (answer.width != T) return {};
      const image_template<float> patch = K >= 2 ? imageArrNonDestructiveUpsample(answer, residue, K) : answer;
      const int Cout = patch.numChannels;
      out.resize(size_t(W) * H * Cout);
      for (int y = yc; y < std::min(H, yc + Sf); ++y)
        for (int x = xc; x < std::min(W, xc + Sf); ++x)
          for (int c = 0; c < Cout; ++c)
            out[(size_t(y) * W + x) * Cout + c] = patch.data[(size_t(M + y - yc) * Tf + M + x - xc) * Cout + c];
      if (K >= 2) delete[] patch.data;
      delete[] low.data;
      delete[] residue.data;
      delete[] tile.data;
    }
  }
  return out;
}

// 3×3 mean with the image's edge pixels repeated outwards.
std::vector<float> referenceBoxBlur(const Image& source) {
  const int W = source.view.width, H = source.view.height, C = source.view.numChannels;
  std::vector<float> out(size_t(W) * H * C);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < C; ++c) {
        float sum = 0.0f;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) sum += source.at(x + dx, y + dy, c);
        out[(size_t(y) * W + x) * C + c] = sum / 9.0f;
      }
  return out;
}

int storedTilesSplit() { return getFromRegInt("AILayers", "tilessplit", 0); }

// ---------------------------------------------------------------------------
// 2. Tile geometry and resampling modes against references
// ---------------------------------------------------------------------------

// Tile side 16, stride 8: Sf = 8·K, margin 4·K.
struct TileCase {
  int width, height, factor;
  float tolerance;  // 0: bit-exact
};

// K = 1 must reproduce the input bit for bit, K ≥ 2 non-destructive up to float rounding;
// the sizes cover one tile (W = H = Sf), a one-pixel second core (W = Sf + 1), an image
// smaller than a core and sides that are not multiples of the stride.
const TileCase kIdentityCases[] = {
    {8, 8, 1, 0.0f},   {9, 8, 1, 0.0f},     {8, 9, 1, 0.0f},     {5, 5, 1, 0.0f},
    {37, 23, 1, 0.0f}, {37, 23, -1, 0.0f},  {16, 16, -2, 1e-5f}, {17, 16, -2, 1e-5f},
    {5, 5, -2, 1e-5f}, {37, 23, -2, 1e-5f}, {53, 41, -3, 1e-5f},
};

TEST(TiledPrediction, IdentityNetworkReproducesTheInput) {
  Wrapper net(identityNetwork());
  for (const TileCase& tc : kIdentityCases) {
    SCOPED_TRACE(testing::Message() << tc.width << "x" << tc.height << " factor " << tc.factor);
    Image source(tc.width, tc.height, 3, 7 + tc.width);
    image_template<float> out = net.ai.predictByTilesImageFloat(source.view, 16, 8, tc.factor, nullptr, nullptr);
    ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
    EXPECT_EQ(out.width, tc.width);
    EXPECT_EQ(out.height, tc.height);
    EXPECT_EQ(out.numChannels, 3);
    EXPECT_LE(maxDifference(out, copyOf(source.view)), tc.tolerance);
  }
}

// The plain downscale loses detail: the result is the re-enlargement of each box-reduced
// tile, which depends on the replicated border around the image.
TEST(TiledPrediction, PlainDownscaleMatchesPerTileReference) {
  Wrapper net(identityNetwork());
  const TileCase cases[] = {{16, 16, 2, 0}, {17, 16, 2, 0}, {5, 7, 2, 0}, {37, 23, 2, 0}, {53, 41, 3, 0}};
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.width << "x" << tc.height << " factor " << tc.factor);
    Image source(tc.width, tc.height, 3, 11 + tc.height);
    image_template<float> out = net.ai.predictByTilesImageFloat(source.view, 16, 8, tc.factor, nullptr, nullptr);
    ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
    EXPECT_LE(maxDifference(out, referenceTiles(net.ai, source, 16, 8, tc.factor)), 1e-6f);
  }
}

// The tiled run equals the straightforward one for networks that look at neighbours and
// that change the channel count (the residue then applies to the shared channels only),
// in both downscale modes, on single tiles, one-pixel cores and odd sides.
TEST(TiledPrediction, EqualsTheStraightforwardPath) {
  struct Case {
    int width, height, tile, stride;
  };
  const Case sizes[] = {{5, 5, 16, 8}, {24, 24, 16, 8}, {25, 24, 16, 8}, {61, 19, 12, 5}, {7, 40, 9, 3}};
  const int factors[] = {1, 2, -2, -3, 5};
  Wrapper blur(boxBlurNetwork()), grey(greyNetwork());
  for (Wrapper* net : {&blur, &grey}) {
    for (const Case& size : sizes) {
      for (int factor : factors) {
        SCOPED_TRACE(testing::Message() << (net == &blur ? "blur " : "grey ") << size.width << "x" << size.height
                                        << " tile " << size.tile << "/" << size.stride << " factor " << factor);
        Image source(size.width, size.height, 3, 17 * size.width + size.height);
        const image_template<float> out =
            net->ai.predictByTilesImageFloat(source.view, size.tile, size.stride, factor, nullptr, nullptr);
        ASSERT_NE(out.data, nullptr) << net->ai.getErrorText(2048);
        const std::vector<float> result = copyOf(out);
        const std::vector<float> want = referenceTiles(net->ai, source, size.tile, size.stride, factor);
        EXPECT_LE(maxDifference(image_template<float>{size.width, size.height, out.numChannels,
                                                      const_cast<float*>(result.data())},
                                want),
                  1e-5f);
      }
    }
  }
}

// A network that looks at neighbours sees, at the image border, the edge pixels repeated.
TEST(TiledPrediction, NeighbourhoodNetworkSeesReplicatedBorder) {
  Wrapper net(boxBlurNetwork());
  const int sizes[][2] = {{8, 8}, {9, 8}, {5, 5}, {37, 23}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    Image source(size[0], size[1], 3, 5);
    image_template<float> out = net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr);
    ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
    EXPECT_LE(maxDifference(out, referenceBoxBlur(source)), 1e-5f);
  }
}

// The output takes the network's channel count, and a later run of another size replaces it.
TEST(TiledPrediction, OutputHasTheNetworksChannels) {
  Wrapper net(greyNetwork());
  for (int width : {37, 12}) {
    Image source(width, 23, 3, 3);
    image_template<float> out = net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr);
    ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
    ASSERT_EQ(out.numChannels, 1);
    std::vector<float> want(size_t(width) * 23);
    for (size_t p = 0; p < want.size(); ++p)
      want[p] = kGreyWeights[0] * source.view.data[p * 3] + kGreyWeights[1] * source.view.data[p * 3 + 1] +
                kGreyWeights[2] * source.view.data[p * 3 + 2];
    EXPECT_LE(maxDifference(out, want), 1e-6f);
  }
}

// A run in bands hands over every output pixel once, with the value the run with an output
// image gives it bit for bit, in each way a core is written (copied, enlarged, enlarged with
// the residue, enlarged along the photo's edges), for a network that changes the channel
// count, on single tiles, cores clipped to one pixel and odd sides.
TEST(TiledPrediction, BandsEqualTheOutputImage) {
  struct Case {
    int width, height, tile, stride;
  };
  const Case sizes[] = {{5, 5, 16, 8}, {16, 16, 16, 8}, {61, 37, 16, 8}, {25, 24, 16, 8}, {7, 40, 9, 3}};
  Wrapper blur(boxBlurNetwork()), grey(greyNetwork());
  for (Wrapper* net : {&blur, &grey}) {
    for (const Case& size : sizes) {
      for (int factor : {1, 2, -2, 3, 0}) {
        // 0: the guided enlargement at factor 3.
        net->ai.setGuidedEnlargement(factor == 0, {2, 0.01f});
        if (factor == 0) factor = 3;
        SCOPED_TRACE(testing::Message() << (net == &blur ? "blur " : "grey ") << size.width << "x" << size.height
                                        << " tile " << size.tile << "/" << size.stride << " factor " << factor);
        Image source(size.width, size.height, 3, 13 * size.width + size.height);
        const image_template<float> out =
            net->ai.predictByTilesImageFloat(source.view, size.tile, size.stride, factor, nullptr, nullptr);
        ASSERT_NE(out.data, nullptr) << net->ai.getErrorText(2048);
        const std::vector<float> want = copyOf(out);
        const size_t pixels = size_t(size.width) * size.height;
        std::vector<int> seen(pixels, 0);
        std::vector<float> got(want.size(), NAN);
        std::mutex mutex;
        const bool ran = net->ai.predictByTilesBands(
            source.view, size.tile, size.stride, factor, nullptr, nullptr, [&](const OutputBand& band) {
              std::lock_guard<std::mutex> lock(mutex);
              ASSERT_EQ(band.numChannels, out.numChannels);
              for (int row = 0; row < band.height; ++row)
                for (int column = 0; column < band.width; ++column) {
                  const size_t p = size_t(band.y + row) * size.width + band.x + column;
                  ++seen[p];
                  const float* pixel = band.data + row * band.rowStride + size_t(column) * band.numChannels;
                  std::copy(pixel, pixel + band.numChannels, got.begin() + p * band.numChannels);
                }
            });
        ASSERT_TRUE(ran) << net->ai.getErrorText(2048);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), ptrdiff_t(pixels));
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
      }
    }
  }
}

// Tile inputs made beforehand serve the next run only in its tile's shape (one of another
// size would be written past its end), and give the same result.
TEST(TiledPrediction, ReservedTileInputsAreTakenOnlyInTheirShape) {
  Wrapper net(boxBlurNetwork());
  Image source(37, 29, 3, 6);
  const std::vector<float> fresh = copyOf(net.ai.predictByTilesImageFloat(source.view, 16, 8, 2, nullptr, nullptr));
  for (int side : {16, 12, 20}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(net.ai.reserveTileInputs(side, 3));
    EXPECT_EQ(maxDifference(net.ai.predictByTilesImageFloat(source.view, 16, 8, 2, nullptr, nullptr), fresh), 0.0f);
  }
}

// A reduction of the source made band by band beforehand (as while it is decoded) gives the
// run's own result bit for bit. The run takes it only when every row of this very source went
// into it by the run's factor, and only once: a reservation it takes shows when the source is
// changed after the reduction (+1 everywhere), which a run that reduces it itself follows.
TEST(TiledPrediction, ReducedSourceMadeBeforehandIsTakenOnlyWhenWhole) {
  Wrapper net(boxBlurNetwork());
  Image source(37, 29, 3, 6), other(37, 29, 3, 7);
  const auto reduce = [&net](image_template<float> image, int k, int lastRow) {
    ASSERT_TRUE(net.ai.reserveReducedSource(37, 29, 3, k));
    for (int row = 0; row < lastRow; row += 4 * k) net.ai.reduceSourceRows(image, row, std::min(row + 4 * k, lastRow));
  };
  const std::vector<float> fresh = copyOf(net.ai.predictByTilesImageFloat(source.view, 16, 8, 2, nullptr, nullptr));
  reduce(source.view, 2, 29);
  EXPECT_EQ(maxDifference(net.ai.predictByTilesImageFloat(source.view, 16, 8, 2, nullptr, nullptr), fresh), 0.0f);

  std::vector<float> plus(fresh);
  for (float& value : plus) value += 1.0f;
  const struct {
    const char* what;
    int k, lastRow;
    bool fromOther, taken;
  } cases[] = {{"whole", 2, 29, false, true},
               {"a band missing", 2, 20, false, false},
               {"another factor", 3, 29, false, false},
               {"another source", 2, 29, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image changed(37, 29, 3, 6);
    reduce(c.fromOther ? other.view : changed.view, c.k, c.lastRow);
    for (size_t e = 0; e < changed.view.elementCount(); ++e) changed.view.data[e] += 1.0f;
    const image_template<float> out = net.ai.predictByTilesImageFloat(changed.view, 16, 8, 2, nullptr, nullptr);
    ASSERT_NE(out.data, nullptr) << net.ai.getErrorText(2048);
    if (c.taken)
      EXPECT_GT(maxDifference(out, plus), 0.5f);
    else
      EXPECT_LE(maxDifference(out, plus), 1e-5f);
    EXPECT_LE(maxDifference(net.ai.predictByTilesImageFloat(changed.view, 16, 8, 2, nullptr, nullptr), plus), 1e-5f);
  }
}

TEST(TiledPrediction, RawElementEntryReturnsTheWrappersOutput) {
  Wrapper net(identityNetwork());
  Image source(19, 9, 3, 1);
  float* out = net.ai.predictByTilesFloat(source.view.data, 19, 9, 3, 16, 8, 1, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(std::equal(out, out + source.view.elementCount(), source.view.data));
  EXPECT_EQ(net.ai.predictByTilesFloat(source.view.data, 19, 9, 3, 16, 0, 1, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// 3. Progress, cancel, usage counter
// ---------------------------------------------------------------------------

struct ProgressLog {
  std::vector<float> percents;
  size_t cancelOnCall = 0;  // 1-based; 0 never
  static bool record(void* opaque, float percent) {
    auto* self = static_cast<ProgressLog*>(opaque);
    self->percents.push_back(percent);
    return self->percents.size() == self->cancelOnCall;
  }
};

TEST(TiledPrediction, ProgressCountsTilesStartedAndEndsAt100) {
  Wrapper net(identityNetwork());
  Image source(4 * 8, 3 * 8 - 2, 3, 9);  // 3 rows × 4 columns of tiles
  const int before = storedTilesSplit();
  ProgressLog progress;
  ASSERT_NE(net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, ProgressLog::record, &progress).data, nullptr);
  ASSERT_EQ(progress.percents.size(), 13u);
  for (size_t n = 0; n < 12; ++n) EXPECT_NEAR(progress.percents[n], 100.0f * n / 12.0f, 1e-4f) << n;
  EXPECT_EQ(progress.percents.back(), 100.0f);
  EXPECT_EQ(storedTilesSplit(), before + 1);
  EXPECT_FALSE(getFromReg("AILayers", "Device", "").empty());
}

TEST(TiledPrediction, CancelOnThirdCallStopsAfterTwoTiles) {
  Wrapper net(identityNetwork());
  Image source(37, 23, 3, 2);
  ASSERT_NE(net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
  const int before = storedTilesSplit();

  ProgressLog progress;
  progress.cancelOnCall = 3;
  image_template<float> out = net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, ProgressLog::record, &progress);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.width, 0);
  EXPECT_EQ(progress.percents.size(), 3u);  // never called with 100
  EXPECT_EQ(storedTilesSplit(), before);
  EXPECT_EQ(AILayers::enterCount.load(), 0);

  // The guard was released: the next run is accepted and complete.
  out = net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(maxDifference(out, copyOf(source.view)), 0.0f);
}

// ---------------------------------------------------------------------------
// 4. Two wrappers on two threads
// ---------------------------------------------------------------------------

// The first run waits inside its progress function until a second wrapper's whole run has
// finished on this thread: both complete with their own results, the count back at 0.
TEST(TiledPrediction, RunsOfTwoWrappersOverlapAndBothComplete) {
  Wrapper first(identityNetwork(), "first");
  Wrapper second(identityNetwork(), "second");
  Image source(37, 23, 3, 4);
  Image other(29, 31, 3, 5);

  struct Gate {
    std::promise<void> firstInside, secondDone;
    std::shared_future<void> done = secondDone.get_future().share();
    std::atomic<int> calls{0};
    static bool wait(void* opaque, float) {
      auto* gate = static_cast<Gate*>(opaque);
      if (gate->calls.fetch_add(1) == 0) {
        gate->firstInside.set_value();
        gate->done.wait();
      }
      return false;
    }
  } gate;
  std::future<void> inside = gate.firstInside.get_future();

  std::vector<float> firstResult;
  std::thread runner([&] {
    image_template<float> out = first.ai.predictByTilesImageFloat(source.view, 16, 8, 1, Gate::wait, &gate);
    if (out.data) firstResult = copyOf(out);
  });
  inside.wait();
  EXPECT_EQ(AILayers::enterCount.load(), 1);
  image_template<float> secondOut = second.ai.predictByTilesImageFloat(other.view, 16, 8, 1, nullptr, nullptr);
  ASSERT_NE(secondOut.data, nullptr);
  EXPECT_EQ(copyOf(secondOut), copyOf(other.view));
  gate.secondDone.set_value();
  runner.join();

  EXPECT_EQ(firstResult, copyOf(source.view));
  EXPECT_EQ(AILayers::enterCount.load(), 0);
}

// ---------------------------------------------------------------------------
// 5. Temp log
// ---------------------------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(TempLog, WrittenOnlyWhenLoggingIsOn) {
  const std::filesystem::path logPath = privateCachePath("ailayers.log");
  std::filesystem::remove(logPath);
  Image source(12, 5, 3, 8);  // two tiles side by side
  {
    setToReg("AILayers", "logging", "0");
    Wrapper quiet(identityNetwork());
    ASSERT_NE(quiet.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
    EXPECT_FALSE(std::filesystem::exists(logPath));
  }
  setToReg("AILayers", "logging", "1");
  Wrapper logged(identityNetwork());
  setToReg("AILayers", "logging", "0");
  ASSERT_NE(logged.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);

  // Each entry: "Y-M-D h:m:s text" without leading zeros, then an empty line.
  const std::string entry = R"(\d{4}-[1-9]\d?-[1-9]\d? (?:[1-5]?\d):(?:[1-5]?\d):(?:[1-5]?\d) )";
  char first[32];
  std::snprintf(first, sizeof first, "%f", source.view.data[0]);
  const std::regex expected("^" + entry + R"(\*predictByTilesImageFloat start\n\n)" + entry +
                            R"(\*\*\* Processing tile 0x0\n\n)" + entry + R"(\*\*\* Processing tile 1x0\n\n)" + entry +
                            "PredictByTilesImageFloat Done, returning " + first + "\n\n$");
  const std::string text = readFile(logPath);
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// ---------------------------------------------------------------------------
// 6. Error texts and refused arguments
// ---------------------------------------------------------------------------

TEST(Wrapper, WithoutBackEndEveryCallFailsQuietly) {
  AILayers ai(0, "none", static_cast<ModelSystem>(1));
  ai.initializeAILayers("Lumadermix Skin Mask");
  const std::vector<uint8_t> model = identityNetwork();
  EXPECT_FALSE(ai.loadModel(reinterpret_cast<const char*>(model.data()), unsigned(model.size()), "", ""));
  EXPECT_FALSE(ai.modelLoaded());
  Image source(8, 8, 3, 1);
  EXPECT_EQ(ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
  EXPECT_EQ(ai.predictFloat(source.view.data, 8, 8, 3, false, true), nullptr);
  EXPECT_EQ(AILayers::enterCount.load(), 0);
  EXPECT_EQ(ai.getErrorText(2048), "\nAILayersClass: modelLogic is null!");
  EXPECT_EQ(ai.getErrorText(2048), "");
}

// A network that cannot take the image: the back end reports why, the wrapper adds its own
// line after it, and a second read no longer has the wrapper's line.
TEST(Wrapper, FailingNetworkReportsBackEndThenWrapperText) {
  Wrapper net(identityNetwork(), "mismatch");
  Image fourChannels(12, 12, 4, 3);
  EXPECT_EQ(net.ai.predictByTilesImageFloat(fourChannels.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
  EXPECT_EQ(AILayers::enterCount.load(), 0);
  const std::string text = net.ai.getErrorText(2048);
  const size_t wrapperLine = text.find("\n\nModel returned 0 channels\n");
  EXPECT_NE(text.find("All devices failed for mismatch"), std::string::npos) << text;
  ASSERT_NE(wrapperLine, std::string::npos) << text;
  EXPECT_LT(text.find("mismatch"), wrapperLine);
  EXPECT_EQ(net.ai.getErrorText(2048).find("Model returned 0 channels"), std::string::npos);
}

TEST(Wrapper, CorruptModelIsNotLoaded) {
  std::vector<uint8_t> model = identityNetwork();
  model.resize(model.size() / 2);
  AILayers ai(0, "corrupt", OpenCL);
  ai.initializeAILayers("Lumadermix Skin Mask");
  EXPECT_FALSE(ai.loadModel(reinterpret_cast<const char*>(model.data()), unsigned(model.size()), "", ""));
  EXPECT_FALSE(ai.modelLoaded());
  EXPECT_FALSE(ai.getErrorText(2048).empty());
}

// A network whose answer is smaller than the tile would make the paste read outside it.
TEST(Wrapper, AnswerOfAnotherSizeIsRefused) {
  Wrapper net(halvingNetwork(), "halving");
  Image source(12, 12, 3, 3);
  EXPECT_EQ(net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
  EXPECT_NE(net.ai.getErrorText(2048).find("Model returned an output of (8, 8, 3) for a tile of 16x16"),
            std::string::npos);
  EXPECT_EQ(AILayers::enterCount.load(), 0);
}

TEST(Wrapper, ArgumentsThatBreakTheGeometryAreRefused) {
  Wrapper net(identityNetwork());
  Image source(12, 12, 3, 3);
  struct Bad {
    int tileSize, stride, factor;
  } const cases[] = {{16, 0, 1}, {16, 8, 0}, {0, 8, 1}, {8, 16, 1}, {16, 8, std::numeric_limits<int>::min()}};
  for (const Bad& bad : cases) {
    SCOPED_TRACE(testing::Message() << bad.tileSize << " " << bad.stride << " " << bad.factor);
    EXPECT_EQ(net.ai.predictByTilesImageFloat(source.view, bad.tileSize, bad.stride, bad.factor, nullptr, nullptr).data,
              nullptr);
    EXPECT_NE(net.ai.getErrorText(2048).find("predictByTilesImageFloat: invalid arguments"), std::string::npos);
  }
  image_template<float> empty{};
  EXPECT_EQ(net.ai.predictByTilesImageFloat(empty, 16, 8, 1, nullptr, nullptr).data, nullptr);
  EXPECT_EQ(AILayers::enterCount.load(), 0);
}

// The face-size path: one run over the whole input, the answer owned by the back end.
TEST(Wrapper, SingleShotPredictionReturnsTheNetworkAnswer) {
  Wrapper net(greyNetwork());
  Image source(6, 5, 3, 12);
  const float* out = net.ai.predictFloat(source.view.data, 6, 5, 3, false, true);
  ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
  for (int p = 0; p < 30; ++p)
    EXPECT_NEAR(out[p],
                kGreyWeights[0] * source.view.data[p * 3] + kGreyWeights[1] * source.view.data[p * 3 + 1] +
                    kGreyWeights[2] * source.view.data[p * 3 + 2],
                1e-6f);
  EXPECT_EQ(net.ai.predictFloat(source.view.data, 6, 5, 4, false, true), nullptr);  // channel mismatch
}

TEST(Wrapper, InformationTexts) {
  CNNWriter writer;
  writer.setTimestamp(19000);
  const int in = writer.input(3);
  writer.conv2d(in, 3, 3, kernel(1), std::vector<float>(9, 0.5f), std::vector<float>(3, 0.0f));
  Wrapper net(writer.bytes());
  Image source(12, 12, 3, 3);
  ASSERT_NE(net.ai.predictByTilesImageFloat(source.view, 16, 8, 1, nullptr, nullptr).data, nullptr);
  EXPECT_TRUE(std::regex_match(net.ai.getModelInformation(), std::regex(R"(Model version: 19000   GPURAM: \d+ Mb)")))
      << net.ai.getModelInformation();
  // The engine refuses to run below 0.998; the wrapper reports the product's own version.
  EXPECT_FLOAT_EQ(net.ai.getAILayersVersion(), std::stof(LM_VERSION));
  EXPECT_GE(net.ai.getAILayersVersion(), 0.998f);

  int devices = 0;
  net.ai.getNNEngineInformation("Lumadermix Skin Mask", nullptr, &devices);
  EXPECT_GE(devices, 1);
  char text[1000];
  net.ai.getNNEngineInformation("Lumadermix Skin Mask", text, &devices);
  EXPECT_EQ(std::string(text), net.ai.getDeviceName(&devices));
}

}  // namespace
