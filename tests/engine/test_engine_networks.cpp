// The engine with the shipped networks on the OpenCL device: model loading and its failures,
// the image sizes at the edge of the network run, and a file masked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "diagnostics.h"
#include "engine_fixtures.h"
#include "notifications.h"
#include "photo_creator.h"
#include "resources.h"
#include "settings.h"

using namespace engine_test;

namespace {

bool hasToast(const std::string& content, const std::string& title) {
  for (const ImGuiToast& toast : ImGui::notifications)
    if (content == toast.content && title == toast.title) return true;
  return false;
}

bool loadNetworks(PhotoCreator& engine) {
  engine.InitAILayers(OpenCL);
  return engine.LoadModelSystem(OpenCL) && engine.LoadModel(OpenCL, false);
}

// Network files the test puts in the resource folder beside the test program, which is
// searched before the build's shared folder.
class TestResource {
 public:
  TestResource(const std::string& name, const std::string& bytes) {
    const std::filesystem::path folder = std::filesystem::path(moduleDirectory()) / "lumadermix-resources";
    std::filesystem::create_directories(folder);
    path = folder / (name + ".cnn");
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TestResource() { std::filesystem::remove(path); }

 private:
  std::filesystem::path path;
};

}  // namespace

TEST(ModelLoading, ShippedNetworksLoadOnce) {
  PhotoCreator engine(false);
  ImGui::ClearAllNotifications();
  ASSERT_TRUE(loadNetworks(engine)) << engine.errorText;
  EXPECT_EQ(engine.loadedModelMarker, 0);
  EXPECT_EQ(engine.wantedModelRevision, 1);
  EXPECT_FALSE(engine.LoadModel(OpenCL, false)) << "a second load does nothing";
  EXPECT_TRUE(ImGui::notifications.empty());
}

TEST(ModelLoading, MissingAndDamagedNetworksGiveTheirMessages) {
  const std::string garbage(500, 'x');
  const std::string longGarbage(4000, 'y');
  TestResource smallFaceSize("test_small_facesize", garbage);
  TestResource damagedMain("test_damaged_main", longGarbage);
  const std::string title = "Lumadermix Skin Mask Error";
  const struct {
    const char* main;
    const char* faceSize;
    bool systemLoads;
    std::vector<std::string> toasts;
  } cases[] = {
      {"segmentationSkin_3classes",
       "test_small_facesize",
       false,
       {"Failed to load model test_small_facesize!Can't continue."}},
      {"segmentationSkin_3classes",
       "test_missing_facesize",
       false,
       {"Failed to load model test_missing_facesize!Can't continue."}},
      {"test_missing_main",
       "regression_facesize",
       true,
       {"Failed to load model test_missing_main!Can't continue.",
        "Failed to load model test_missing_main from resources"}},
      {"test_damaged_main", "regression_facesize", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.main) + " + " + c.faceSize);
    ImGui::ClearAllNotifications();
    PhotoCreator engine(false);
    engine.modelNames = {c.main, c.faceSize};
    engine.InitAILayers(OpenCL);
    ASSERT_EQ(engine.LoadModelSystem(OpenCL), c.systemLoads);
    if (!c.systemLoads) {
      const std::string parse = "Failed to parse model " + std::string(c.faceSize) + "!Can't continue.\n";
      EXPECT_EQ(engine.errorText.rfind(parse, 0), 0u) << engine.errorText;
      EXPECT_EQ(engine.errorTitle, title);
    } else {
      EXPECT_FALSE(engine.LoadModel(OpenCL, false));
      EXPECT_EQ(engine.loadedModelMarker, -1);
    }
    for (const std::string& toast : c.toasts) EXPECT_TRUE(hasToast(toast, title)) << toast;
    if (std::string(c.main) == "test_damaged_main") {
      ASSERT_FALSE(ImGui::notifications.empty());
      EXPECT_EQ(std::string(ImGui::notifications.back().content)
                    .rfind("Failed to parse model test_damaged_main!Can't continue.\n", 0),
                0u);
    }
  }
}

TEST(ModelLoading, DeviceNumberBeyondTheDevicesIsReset) {
  setToReg("Lumadermix Skin Mask", "ailayersFlags", "5");
  ImGui::ClearAllNotifications();
  PhotoCreator engine(false);
  ASSERT_TRUE(loadNetworks(engine)) << engine.errorText;
  EXPECT_EQ(ImGui::notifications.size(), 1u);
  EXPECT_TRUE(hasToast(
      "Selected OpenCL device number higher than number of available devices. Reseting to the first device.", ""));
  EXPECT_EQ(getFromReg("Lumadermix Skin Mask", "ailayersFlags", ""), "0");
  // The failed first attempt leaves nothing behind that spoils the face-size estimate.
  ASSERT_TRUE(engine.LoadTexture(newSkinToneImage(64, 64), 64, 64, 3));
  EXPECT_GE(engine.faceSizeEstimate, 0.0f) << engine.errorText;
  EXPECT_FALSE(engine.errorFlag) << engine.errorText;
}

TEST(ModelLoading, DisableGpuToggles) {
  PhotoCreator engine(false);
  setToReg("Lumadermix Skin Mask", "DISABLE_GPU", "0");
  engine.disableGPU(-1);
  EXPECT_EQ(getFromRegInt("Lumadermix Skin Mask", "DISABLE_GPU", 9), 1);
  engine.disableGPU(-1);
  EXPECT_EQ(getFromRegInt("Lumadermix Skin Mask", "DISABLE_GPU", 9), 0);
}

// One engine with networks for the image tests.
class WithNetworks : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new PhotoCreator(true);
    ASSERT_TRUE(loadNetworks(*engine)) << engine->errorText;
  }
  static void TearDownTestSuite() { delete engine; }
  void SetUp() override {
    engine->ClearImageData();
    engine->errorFlag = false;
    engine->errorTitle.clear();
    engine->errorText.clear();
    engine->windowResult = kWindowOpen;
  }
  static PhotoCreator* engine;
};
PhotoCreator* WithNetworks::engine = nullptr;

TEST_F(WithNetworks, ImagesBelowFivePixelsAreNotProcessed) {
  for (int side : {1, 4}) {
    SetUp();
    ASSERT_TRUE(engine->LoadTexture(newSkinToneImage(side, side), side, side, 3));
    float* out = nullptr;
    EXPECT_FALSE(engine->GetOutputImage(out, nullptr, true));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine->errorTitle, "Failed to process image") << side;
    EXPECT_TRUE(engine->errorFlag);
    EXPECT_FALSE(engine->busy);
  }
}

TEST_F(WithNetworks, FiveByFiveAndOddSizesGiveAFullMask) {
  for (auto [w, h] : {std::pair{5, 5}, std::pair{449, 7}, std::pair{97, 1090}}) {
    SetUp();
    ASSERT_TRUE(engine->LoadTexture(newSkinToneImage(w, h), w, h, 3));
    EXPECT_GE(engine->faceSizeEstimate, 0.0f);
    float* out = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(engine->GetOutputImage(out, nullptr, true)) << engine->errorText;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine->networkOutput.width, w);
    EXPECT_EQ(engine->networkOutput.height, h);
    // Every pixel gets a mask value; what the networks make of noise is theirs to decide
    // (the shipped networks' answers are checked on real photos in tests/train).
    size_t outside = 0;
    for (int p = 0; p < w * h; ++p) outside += !(out[p * 4 + 3] >= 0.0f && out[p * 4 + 3] <= 1.0f);
    EXPECT_EQ(outside, 0u) << w << " x " << h;
    delete[] out;
  }
}

// An engine no window shows makes the estimate only when the portrait scale is left to it.
TEST_F(WithNetworks, WindowlessEngineEstimatesOnlyForTheAutomaticScale) {
  engine->windowless = true;
  for (int choice : {0, 2}) {
    SetUp();
    *engine->portraitChoicePtr = choice;
    ASSERT_TRUE(engine->LoadTexture(newSkinToneImage(300, 257, 7), 300, 257, 3));
    EXPECT_EQ(engine->estimateMade, choice == 0) << "portrait choice " << choice;
  }
  *engine->portraitChoicePtr = 0;
  engine->windowless = false;
}

// A windowless engine makes the skin mask while the network output is written; it is the
// mask the editor's engine makes from the finished output.
// The editor's engine, a windowless one, and a windowless one whose buffers were reserved from
// the header's size and that took the photo's rows band by band as they were decoded (the
// command line's first photo) make the same mask. A large scale factor makes the sample's
// network input a reduction by 2, which the last one makes during the decode.
TEST_F(WithNetworks, WindowlessEnginesMakeTheSameMask) {
  const std::string photo = std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png";
  setToReg(engine->settingsGroup, "scaleFactor", "400");
  enum Mode { kEditor, kWindowless, kReserved };
  std::vector<uint8_t> masks[3];
  for (Mode mode : {kEditor, kWindowless, kReserved}) {
    SCOPED_TRACE(mode);
    SetUp();
    engine->windowless = mode != kEditor;
    *engine->portraitChoicePtr = 2;
    if (mode == kReserved) {
      const int band = engine->ReserveImageBuffers(512, 512);
      EXPECT_EQ(band, 2);
      engine->imageHandler.conversionBand = [band] { return band; };
      engine->imageHandler.rowsConverted = [](image_template<float> image, int rowBegin, int rowEnd) {
        engine->SourceRowsDecoded(image, rowBegin, rowEnd);
      };
    }
    testing::internal::CaptureStdout();
    const bool loaded = engine->LoadMainTextureFromFile(photo);
    testing::internal::GetCapturedStdout();
    engine->imageHandler.conversionBand = nullptr;
    engine->imageHandler.rowsConverted = nullptr;
    ASSERT_TRUE(loaded) << engine->imageHandler.GetLoadError();
    EXPECT_EQ(engine->networkFactor, 2);
    ASSERT_TRUE(engine->PredictSkin(nullptr)) << engine->errorText;
    EXPECT_EQ(engine->networkOutput.data == nullptr, mode != kEditor) << "only the editor keeps the network output";
    const size_t pixels = size_t(engine->imageHandler.image.width) * engine->imageHandler.image.height;
    masks[mode].assign(engine->skinMask.get(), engine->skinMask.get() + pixels);
    EXPECT_EQ(std::count(engine->userMask.get(), engine->userMask.get() + pixels, uint8_t{255}), ptrdiff_t(pixels));
  }
  setToReg(engine->settingsGroup, "scaleFactor", "100");
  *engine->portraitChoicePtr = 0;
  engine->windowless = false;
  EXPECT_EQ(masks[kWindowless], masks[kEditor]);
  EXPECT_EQ(masks[kReserved], masks[kEditor]);
  EXPECT_GT(std::set<uint8_t>(masks[0].begin(), masks[0].end()).size(), 1u) << "a mask with something in it";
}

// A windowless engine keeps only the mask its run made: another skin type or sensitivity set
// afterwards takes a new run, which gives the editor's mask for them.
TEST_F(WithNetworks, WindowlessMaskFollowsSettingsChangedAfterTheRun) {
  const std::string photo = std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png";
  const auto maskAfter = [&](bool windowless, bool changeAfterRun) {
    SetUp();
    engine->windowless = windowless;
    *engine->skinTypePtr = changeAfterRun ? 2 : 0;
    engine->SetAlpha(changeAfterRun ? 1.0f : 1.5f);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(engine->LoadMainTextureFromFile(photo)) << engine->imageHandler.GetLoadError();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(engine->PredictSkin(nullptr)) << engine->errorText;
    if (changeAfterRun) {
      *engine->skinTypePtr = 0;
      engine->SetAlpha(1.5f);
      EXPECT_TRUE(engine->PredictSkin(nullptr)) << engine->errorText;
    }
    const size_t pixels = size_t(engine->imageHandler.image.width) * engine->imageHandler.image.height;
    return std::vector<uint8_t>(engine->skinMask.get(), engine->skinMask.get() + pixels);
  };
  const std::vector<uint8_t> editor = maskAfter(false, false);
  EXPECT_EQ(maskAfter(true, true), editor);
  *engine->skinTypePtr = 2;
  engine->SetAlpha(1.0f);
  engine->windowless = false;
}

// The face-size network reads a 256 × 256 area average of the photo (its rows made on every
// core): the estimate must be the network's answer on that average written out plainly. Each
// cell's span starts where the one before ended; axes shorter than 256 repeat pixels.
TEST_F(WithNetworks, FaceSizeEstimateIsTheNetworkOnTheAreaAverage) {
  constexpr int kSide = 256;
  struct Span {
    int begin, end;
  };
  const auto spans = [](int size) {
    std::vector<Span> result;
    for (int i = 0, previousEnd = 0; i < kSide; ++i) {
      int end = std::max(std::min(size, (size - 1) * (i + 1) / (kSide - 1)), 1);
      int begin = previousEnd;
      if (end >= size && previousEnd >= size - 1) begin = size - 1;
      if (begin >= end) begin = std::min(begin, size - 1), end = begin + 1;
      result.push_back({begin, end});
      previousEnd = end;
    }
    return result;
  };
  for (auto [w, h] : {std::pair{3001, 1999}, std::pair{97, 1090}, std::pair{300, 257}}) {
    SetUp();
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    ASSERT_TRUE(engine->LoadTexture(newSkinToneImage(w, h, 7), w, h, 3));
    const float* source = engine->imageHandler.image.data;
    const std::vector<Span> rows = spans(h), columns = spans(w);
    std::vector<float> thumbnail(kSide * kSide * 3);
    for (int g = 0; g < kSide; ++g)
      for (int k = 0; k < kSide; ++k) {
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int y = rows[g].begin; y < rows[g].end; ++y)
          for (int x = columns[k].begin; x < columns[k].end; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += source[(size_t(y) * w + x) * 3 + c];
        const float count = float((columns[k].end - columns[k].begin) * (rows[g].end - rows[g].begin));
        for (int c = 0; c < 3; ++c) thumbnail[(g * kSide + k) * 3 + c] = sum[c] / count;
      }
    const float* answer = engine->wrappers[1]->predictFloat(thumbnail.data(), kSide, kSide, 3, false, true);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(engine->faceSizeEstimate, answer[0]);
  }
}

TEST_F(WithNetworks, AFileIsMaskedEndToEndWithoutTouchingTheSource) {
  TempDir dir;
  const std::string source = dir.file("photo.png");
  writeSkinTonePng(source, 40, 30);
  const auto sourceTime = std::filesystem::last_write_time(source);
  ASSERT_TRUE(engine->LoadMainTextureFromFile(source));
  EXPECT_EQ(engine->currentFile, source);
  const std::string target = dir.file("photo_masked.png");
  engine->SaveImage(target, false, false, nullptr);  // the photo with the mask as alpha
  // The console report goes to standard error where the program asked for it, never to output.
  setDiagnosticsOnStandardError(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->FinishSave(true));
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  setDiagnosticsOnStandardError(false);
  EXPECT_NE(console.find("File: " + source + "\nSize: 40x30\n"), std::string::npos) << console;

  int width = 0, height = 0;
  const std::vector<unsigned char> alpha = readPngAlpha(target, width, height);
  ASSERT_EQ(alpha.size(), 40u * 30u);
  for (int p = 0; p < 40 * 30; ++p) ASSERT_NEAR(alpha[p], engine->skinMask[p], 1) << p;
  EXPECT_EQ(std::filesystem::last_write_time(source), sourceTime);
}

TEST_F(WithNetworks, UnreadableFilesAreRefused) {
  TempDir dir;
  std::ofstream(dir.file("text.png")) << "not an image";
  EXPECT_FALSE(engine->LoadMainTextureFromFile(dir.file("text.png")));
  EXPECT_FALSE(engine->LoadMainTextureFromFile(dir.file("missing.png")));
  EXPECT_FALSE(engine->ImageLoaded());
  ImGui::ClearAllNotifications();
  engine->LoadMainImage({dir.file("missing.png")});
  EXPECT_TRUE(hasToast("Failed to load image " + dir.file("missing.png"), "Lumadermix Skin Mask Error"));
}

// Smooth edges ("edges" = "smooth" in the settings) give the mask of the network's answer
// enlarged bilinearly, byte for byte, in the editor's engine and in a windowless one; photo
// edges, the default, give another.
TEST_F(WithNetworks, SmoothEdgesGiveTheBilinearMaskByteForByte) {
  const std::string photo = std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png";
  setToReg(engine->settingsGroup, "scaleFactor", "400");
  EXPECT_TRUE(PhotoCreator(true).photoEdges) << "photo edges by default";
  setToReg(engine->settingsGroup, "edges", "smooth");
  const bool storedSmooth = !PhotoCreator(true).photoEdges;
  setToReg(engine->settingsGroup, "edges", "");
  EXPECT_TRUE(storedSmooth);
  const auto maskOf = [&](bool windowless, bool photoEdges) {
    SetUp();
    engine->windowless = windowless;
    engine->photoEdges = photoEdges;
    *engine->portraitChoicePtr = 2;
    testing::internal::CaptureStdout();
    const bool loaded = engine->LoadMainTextureFromFile(photo);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loaded) << engine->imageHandler.GetLoadError();
    EXPECT_TRUE(engine->PredictSkin(nullptr)) << engine->errorText;
    const size_t pixels = size_t(engine->imageHandler.image.width) * engine->imageHandler.image.height;
    return std::vector<uint8_t>(engine->skinMask.get(), engine->skinMask.get() + pixels);
  };
  const std::vector<uint8_t> smooth = maskOf(false, false), windowlessSmooth = maskOf(true, false);
  const std::vector<uint8_t> edges = maskOf(false, true);
  // The bilinear enlargement, by the wrapper alone, with the mask formula.
  const image_template<float> source = engine->imageHandler.image;
  AILayers& network = *engine->wrappers[0];
  network.setGuidedEnlargement(false);
  const image_template<float> answer =
      network.predictByTilesImageFloat(source, 1088, 448, engine->networkFactor, nullptr, nullptr);
  ASSERT_NE(answer.data, nullptr);
  std::vector<uint8_t> bilinear(smooth.size());
  for (size_t p = 0; p < bilinear.size(); ++p)
    bilinear[p] = uint8_t(skinMaskValue(answer.data[p * 3], answer.data[p * 3 + 1], answer.data[p * 3 + 2], 2, 1.0f));
  setToReg(engine->settingsGroup, "scaleFactor", "100");
  *engine->portraitChoicePtr = 0;
  engine->windowless = false;
  engine->photoEdges = true;
  EXPECT_EQ(engine->networkFactor, 2);
  EXPECT_TRUE(smooth == bilinear);
  EXPECT_TRUE(windowlessSmooth == bilinear);
  EXPECT_FALSE(edges == bilinear);
}
