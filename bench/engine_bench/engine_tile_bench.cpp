// Where the time of a tiled prediction goes: the network runs versus cutting, reducing,
// enlarging and pasting the tiles. Runs the shipped segmentation network over a 6000 × 4000
// image at the portrait-scale factors of a 24-megapixel photo (close-up 14, half-length 7,
// full-length 4) and times one network run on a 1088 × 1088 tile on its own. Each factor runs
// twice: into the full-size output (the editor) and in bands handed to a consumer that reads
// them, as the command line makes its mask.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "AILayersClass.h"
#include "resources.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  constexpr int W = 6000, H = 4000, T = 1088, S = 448;
  const std::vector<unsigned char> model = loadResource("segmentationSkin_3classes", "cnn");
  AILayers network(0, "segmentationSkin_3classes", OpenCL);
  network.initializeAILayers("Lumadermix Skin Mask");
  if (model.empty() ||
      !network.loadModel(reinterpret_cast<const char*>(model.data()), static_cast<unsigned>(model.size()), "", "")) {
    std::fprintf(stderr, "engine_tile_bench: cannot load the network: %s\n", network.getErrorText(2048).c_str());
    return 1;
  }

  std::vector<float> tile(static_cast<size_t>(T) * T * 3, 0.5f);
  network.predictFloat(tile.data(), T, T, 3, false, true);  // compile and size once
  constexpr int kRuns = 5;
  const auto netStart = Clock::now();
  for (int i = 0; i < kRuns; ++i) network.predictFloat(tile.data(), T, T, 3, false, true);
  const double perRun = secondsSince(netStart) / kRuns;

  std::vector<float> image(static_cast<size_t>(W) * H * 3 + 3);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> colour(0.0f, 1.0f);
  for (float& v : image) v = colour(random);
  const image_template<float> source{W, H, 3, image.data()};

  std::printf("network run on %d x %d: %.3f s\n", T, T, perRun);
  std::printf("%-8s %-7s %6s %6s %10s %12s %14s\n", "factor", "into", "tile", "tiles", "total s", "network s",
              "network share");
  std::atomic<double> read{0.0};  // what the band consumer sums, so that it is not optimised away
  const OutputBandFunction consume = [&read](const OutputBand& band) {
    double sum = 0.0;
    for (int row = 0; row < band.height; ++row) sum += band.data[row * band.rowStride];
    read = read + sum;
  };
  for (int k : {14, 7, 4}) {
    const int Sf = S * k;
    const int tiles = static_cast<int>(std::ceil(float(H) / Sf) * std::ceil(float(W) / Sf));
    for (const bool bands : {false, true}) {
      const auto start = Clock::now();
      const bool ran = bands ? network.predictByTilesBands(source, T, S, k, nullptr, nullptr, consume)
                             : network.predictByTilesImageFloat(source, T, S, k, nullptr, nullptr).data != nullptr;
      const double total = secondsSince(start);
      if (!ran) {
        std::printf("%-8d failed: %s\n", k, network.getErrorText(2048).c_str());
        continue;
      }
      const double net = perRun * tiles;
      std::printf("%-8d %-7s %6d %6d %10.2f %12.2f %13.0f%%\n", k, bands ? "bands" : "output", T * k, tiles, total, net,
                  100.0 * net / total);
    }
  }
  network.deallocateImage();
  return 0;
}
