// The two shipped networks, read from the build's resource folder and run through the
// model wrapper on the OpenCL engine, against fixtures recorded from the trained PyTorch
// networks (tools/train/fixtures.py):
//   - the segmentation network reproduces the trained network, returns class
//     probabilities, answers a mirrored tile with the mirrored mask, and its "All Skin" mask
//     finds the labelled skin of the fixture, and its "Face" mask the face skin of held-out
//     real close-ups;
//   - the face-size network gives the recorded value and category for each thumbnail, on its
//     own and through the `facesize` program the training tools measure the product with.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AILayersClass.h"
#include "npy.h"
#include "photo_creator.h"
#include "resources.h"

namespace {

std::string fixture(const std::string& name) {
  const char* source = std::getenv("LM_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/train/fixtures/" + name;
}

// 8-bit PNG -> float image in 0 … 1 with `channels` channels (3 RGB, 1 grey), row 0 first.
std::vector<float> readPng(const std::string& path, int channels, unsigned& width, unsigned& height) {
  std::vector<unsigned char> bytes;
  const LodePNGColorType type = channels == 1 ? LCT_GREY : LCT_RGB;
  const unsigned status = lodepng::decode(bytes, width, height, path, type, 8);
  EXPECT_EQ(status, 0u) << path << ": " << lodepng_error_text(status);
  return std::vector<float>(bytes.begin(), bytes.end());
}

// Per line of fixtures/facesize.txt: thumbnail file, recorded value, true category.
struct FaceSizeCase {
  std::string file, category;
  float value = 0;
};
std::vector<FaceSizeCase> faceSizeCases() {
  std::ifstream list(fixture("facesize.txt"));
  EXPECT_TRUE(list) << "missing " << fixture("facesize.txt");
  std::vector<FaceSizeCase> cases;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    FaceSizeCase c;
    fields >> c.file >> c.value >> c.category;
    cases.push_back(c);
  }
  EXPECT_EQ(cases.size(), 3u);
  return cases;
}

std::vector<float> readRgb(const std::string& path, unsigned& width, unsigned& height) {
  std::vector<float> rgb = readPng(path, 3, width, height);
  for (float& v : rgb) v /= 255.0f;
  return rgb;
}

// A shipped network loaded into its own wrapper, as the engine loads it.
struct Shipped {
  std::vector<unsigned char> bytes;  // the back end keeps a pointer to them
  AILayers ai;
  explicit Shipped(const char* name) : bytes(loadResource(name, "cnn")), ai(0, name, OpenCL) {
    ai.initializeAILayers("Lumadermix Skin Mask");
    EXPECT_GT(bytes.size(), 999u) << name << ".cnn is missing from the resource folder";
    EXPECT_TRUE(ai.loadModel(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()), "", ""))
        << ai.getErrorText(2048);
  }
};

constexpr int kAllSkin = 2;  // skin type "All Skin"

// The engine's network factor for a face-size estimate on a 2100 x 2100 photo with the
// automatic portrait choice: 6 for a close-up (and for no person, which the product treats
// as one), 3 for a half-length and 2 for a full-length portrait.
int networkFactor(float estimate) {
  PhotoCreator engine(false);
  engine.faceSizeEstimate = estimate;
  *engine.portraitChoicePtr = 0;
  engine.imageHandler.image.width = 2100;
  engine.imageHandler.image.height = 2100;
  const int factor = engine.CalcNetDownscaleK(engine.scaleBase);
  engine.imageHandler.image = {};
  return factor;
}

TEST(ShippedNetworks, SegmentationReproducesTheTrainedNetworkAsProbabilities) {
  Shipped net("segmentationSkin_3classes");
  unsigned w = 0, h = 0;
  const std::vector<float> input = readRgb(fixture("skin_crop.png"), w, h);
  NpyImage expected;
  std::string error;
  ASSERT_TRUE(readNpy(fixture("skin_crop_expected.npy"), expected, error)) << error;

  const float* out = net.ai.predictFloat(input.data(), int(w), int(h), 3, false, true);
  ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
  ASSERT_EQ(expected.width, int(w));
  ASSERT_EQ(expected.height, int(h));
  ASSERT_EQ(expected.channels, 3);
  float worst = 0;
  for (size_t p = 0; p < size_t(w) * h; ++p) {
    const float* o = out + 3 * p;
    ASSERT_TRUE(std::isfinite(o[0]) && std::isfinite(o[1]) && std::isfinite(o[2])) << "pixel " << p;
    for (int c = 0; c < 3; ++c) {
      ASSERT_GE(o[c], 0.0f);
      ASSERT_LE(o[c], 1.0f);
      worst = std::max(worst, std::fabs(o[c] - expected.data[3 * p + c]));
    }
    ASSERT_NEAR(o[0] + o[1] + o[2], 1.0f, 1e-5f) << "pixel " << p;
  }
  EXPECT_LT(worst, 1e-4f) << "the shipped file is not the trained network";
}

// The file averages the network's answer on the tile and on its mirror image, so a photo
// turned left to right must get the same mask turned left to right.
TEST(ShippedNetworks, SegmentationAnswersAMirroredTileWithTheMirroredMask) {
  Shipped net("segmentationSkin_3classes");
  unsigned w = 0, h = 0;
  const std::vector<float> input = readRgb(fixture("skin_crop.png"), w, h);
  std::vector<float> mirrored(input.size());
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) mirrored[3 * (y * w + x) + c] = input[3 * (y * w + (w - 1 - x)) + c];

  const float* out = net.ai.predictFloat(input.data(), int(w), int(h), 3, false, true);
  ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
  const std::vector<float> direct(out, out + input.size());
  out = net.ai.predictFloat(mirrored.data(), int(w), int(h), 3, false, true);
  ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
  float worst = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::fabs(out[3 * (y * w + x) + c] - direct[3 * (y * w + (w - 1 - x)) + c]));
  EXPECT_LT(worst, 1e-4f) << "the mirrored pass is missing or not the mirror of the first";
}

TEST(ShippedNetworks, AllSkinMaskFindsTheLabelledSkinAndFollowsTheSensitivity) {
  Shipped net("segmentationSkin_3classes");
  unsigned w = 0, h = 0, cw = 0, ch = 0;
  const std::vector<float> input = readRgb(fixture("skin_crop.png"), w, h);
  const std::vector<float> classes = readPng(fixture("skin_crop_classes.png"), 1, cw, ch);
  ASSERT_EQ(cw * ch, w * h);
  const float* out = net.ai.predictFloat(input.data(), int(w), int(h), 3, false, true);
  ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);

  // IoU of the mask (byte >= 128) with the labelled skin, at three slider positions.
  const float sensitivities[] = {0.5f, 1.0f, 1.5f};
  size_t covered[3] = {};
  double iou[3] = {};
  for (int s = 0; s < 3; ++s) {
    size_t both = 0, either = 0;
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      const float* o = out + 3 * p;
      const bool mask = skinMaskValue(o[0], o[1], o[2], kAllSkin, sensitivities[s]) >= 128;
      const bool skin = classes[p] != 0;
      both += mask && skin, either += mask || skin, covered[s] += mask;
    }
    iou[s] = double(both) / double(either);
  }
  EXPECT_GT(iou[1], 0.7) << "\"All Skin\" at 100 % should cover the labelled skin";
  EXPECT_LT(covered[0], covered[1]) << "a lower sensitivity must shrink the mask";
  EXPECT_LT(covered[1], covered[2]) << "a higher sensitivity must grow the mask";
}

constexpr int kFace = 0;  // skin type "Face"

// Held-out real close-ups (a dark-skinned, bearded face against leaves), reduced to 320 x 320:
// the "Face" mask at 100 % covers most of the teacher's face skin and little else.
TEST(ShippedNetworks, FaceMaskCoversTheFaceSkinOfRealCloseUps) {
  Shipped net("segmentationSkin_3classes");
  for (const char* name : {"closeup_dark"}) {
    SCOPED_TRACE(name);
    unsigned w = 0, h = 0, lw = 0, lh = 0;
    const std::vector<float> input = readRgb(fixture(std::string(name) + ".png"), w, h);
    const std::vector<float> label = readPng(fixture(std::string(name) + "_face.png"), 1, lw, lh);
    ASSERT_EQ(lw * lh, w * h);
    const float* out = net.ai.predictFloat(input.data(), int(w), int(h), 3, false, true);
    ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
    size_t face = 0, found = 0, either = 0;
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      if (label[p] == 255) continue;  // not counted: the teacher's boundary band
      const float* o = out + 3 * p;
      const bool mask = skinMaskValue(o[0], o[1], o[2], kFace, 1.0f) >= 128;
      const bool skin = label[p] == 1;
      face += skin, found += mask && skin, either += mask || skin;
    }
    ASSERT_GT(face, 1000u) << "the fixture holds too little face skin";
    EXPECT_GT(double(found) / double(face), 0.7) << "most of the face skin should be found";
    EXPECT_GT(double(found) / double(either), 0.65) << "the mask should follow the face skin";
  }
}

TEST(ShippedNetworks, FaceSizeGivesTheRecordedValueAndCategory) {
  Shipped net("regression_facesize");
  for (const FaceSizeCase& c : faceSizeCases()) {
    SCOPED_TRACE(c.file);
    unsigned w = 0, h = 0;
    const std::vector<float> thumb = readRgb(fixture(c.file), w, h);
    ASSERT_EQ(w, 256u);
    ASSERT_EQ(h, 256u);
    const float* out = net.ai.predictFloat(thumb.data(), 256, 256, 3, false, true);
    ASSERT_NE(out, nullptr) << net.ai.getErrorText(2048);
    EXPECT_NEAR(out[0], c.value, 1e-4f);
    const int expectedFactor = c.category == "half-length" ? 3 : c.category == "full-length" ? 2 : 6;
    EXPECT_EQ(networkFactor(out[0]), expectedFactor) << "value " << out[0] << ", " << c.category;
  }
}

// The program reads each photo as the product does; a 256 x 256 photo is its own thumbnail,
// so it must print the recorded value. A photo it cannot read is named and fails the run.
TEST(ShippedNetworks, FaceSizeProgramPrintsTheEngineEstimateOfEachPhoto) {
  const char* build = std::getenv("LM_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "LM_BUILD_DIR names the build folder (ctest sets it)";
  std::string command = std::string(build) + "/bin/facesize";
  const std::vector<FaceSizeCase> cases = faceSizeCases();
  for (const FaceSizeCase& c : cases) command += " " + fixture(c.file);
  command += " " + fixture("missing.png") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << output;
  EXPECT_NE(output.find("cannot load " + fixture("missing.png")), std::string::npos) << output;
  for (const FaceSizeCase& c : cases) {
    SCOPED_TRACE(c.file);
    const size_t at = output.find(fixture(c.file) + " ");
    ASSERT_NE(at, std::string::npos) << output;
    std::istringstream fields(output.substr(at + fixture(c.file).size()));
    float value = -1;
    int factor = 0;
    fields >> value >> factor;
    EXPECT_NEAR(value, c.value, 1e-4f);
    EXPECT_EQ(factor, 1) << "a photo this small is not reduced";
  }
}

}  // namespace
