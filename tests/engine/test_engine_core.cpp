// The engine without networks: preview, bound settings, settings JSON, progress functions,
// portrait factor, mask formulas and the mask update on a given network output, output
// compositions and the save steps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "engine_fixtures.h"
#include "notifications.h"
#include "photo_creator.h"
#include "settings.h"

using namespace engine_test;

namespace {

// Compares only the content of each toast in the process-wide list, not its title, and returns at
// the first match; an empty list gives false.
bool hasToast(const std::string& content) {
  for (const ImGuiToast& toast : ImGui::notifications)
    if (content == toast.content) return true;
  return false;
}

}  // namespace

// --- Preview -----------------------------------------------------------------------------------

struct PreviewCase {
  // The source size given to the engine, then the preview size it is expected to choose.
  int width, height, previewWidth, previewHeight;
};

// Averaging a constant image gives the same constant, so every preview pixel must equal the source
// colour exactly with alpha 1. The table fits a long side brought to 3000 with the short side
// truncated: 4000 x 3000 gives 3000 x 2250, and 3001 x 2000 gives 2000 × 3000 / 3001 = 1999.3, so
// 1999.
TEST(EnginePreview, SizesAndAreaAverageOfAConstantImage) {
  const PreviewCase cases[] = {
      {3000, 3000, 3000, 3000},
      {3001, 2000, 3000, 1999},
      {4000, 3000, 3000, 2250},
      {7, 5, 7, 5},
      // Longer than 3000 times its height: one preview row (the area step needs at least one).
      {30001, 2, 3000, 1},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // A fresh engine for each case, so no preview or mask from the previous size is carried over.
    PhotoCreator engine(false);
    ASSERT_TRUE(engine.LoadTexture(newConstantImage(c.width, c.height, 0.25f, 0.5f, 0.75f), c.width, c.height, 3));
    EXPECT_EQ(engine.previewWidth, c.previewWidth);
    EXPECT_EQ(engine.previewHeight, c.previewHeight);
    const image_template<float>& preview = engine.previewImage;
    ASSERT_EQ(preview.width, c.previewWidth);
    ASSERT_EQ(preview.numChannels, 4);
    for (size_t p = 0; p < static_cast<size_t>(preview.width) * preview.height; ++p) {
      const float* px = preview.data + p * 4;
      ASSERT_TRUE(px[0] == 0.25f && px[1] == 0.5f && px[2] == 0.75f && px[3] == 1.0f) << "preview pixel " << p;
    }
    // After a load, busy is expected to be set, and the user mask is expected to start fully open
    // at 255.
    EXPECT_TRUE(engine.busy);
    EXPECT_EQ(engine.userMask[0], 255);
  }
}

// The reduced preview, cell by cell, against the area averages written out plainly: each row
// and column of cells starts where the previous one ended (rows are filled on several cores).
TEST(EnginePreview, ReducedPreviewIsTheAreaAverageOfEachCell) {
  // A width just over 3000 forces a reduction: 23 × 3000 / 3011 = 22.9 gives 22 preview rows, each
  // averaging one or two source rows.
  const int W = 3011, H = 23;
  PhotoCreator engine(false);
  engine.autoScaleFeature = false;
  float* rgb = newSkinToneImage(W, H, 7);
  // The pixels are copied before loading because the engine keeps the given buffer as its image,
  // so the reference sums read a copy the engine never touches.
  const std::vector<float> source(rgb, rgb + W * H * 3);
  ASSERT_TRUE(engine.LoadTexture(rgb, W, H, 3));
  const int PW = engine.previewWidth, PH = engine.previewHeight;
  ASSERT_EQ(PW, 3000);
  ASSERT_EQ(PH, 22);
  // Start row of the current cell row, carried from the end of the previous one.
  int r0 = 0;
  for (int i = 0; i < PH; ++i) {
    // previewCellEnd from the fixtures gives the exclusive end of cell i along an axis of the
    // given size.
    const int r1 = previewCellEnd(H, PH, i);
    // Clamped so a cell whose neighbour already ended at the last row still starts on a real row.
    r0 = std::min(r0, H - 1);
    int c0 = 0;
    for (int j = 0; j < PW; ++j) {
      const int c1 = previewCellEnd(W, PW, j);
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int y = r0; y < r1; ++y)
          for (int x = c0; x < c1; ++x) sum += source[(static_cast<size_t>(y) * W + x) * 3 + c];
        // Exact equality, so the engine must add the same values in this row-then-column order and
        // divide once by the cell's pixel count.
        ASSERT_EQ(engine.previewImage.data[(static_cast<size_t>(i) * PW + j) * 4 + c],
                  sum / static_cast<float>((c1 - c0) * (r1 - r0)))
            << "cell " << j << ", " << i << " channel " << c;
      }
      // The next column starts where this one ended, so cells neither overlap nor leave gaps.
      c0 = c1;
    }
    r0 = r1;
  }
}

// At 9 x 4, under 3000 on both sides, the preview keeps the size and each RGB pixel is copied into
// a four-channel slot.
TEST(EnginePreview, SameSizePreviewCopiesThePixels) {
  PhotoCreator engine(false);
  float* rgb = newSkinToneImage(9, 4);
  // Copied before loading, since the engine keeps the buffer it is given.
  std::vector<float> original(rgb, rgb + 9 * 4 * 3);
  ASSERT_TRUE(engine.LoadTexture(rgb, 9, 4, 3));
  for (int p = 0; p < 9 * 4; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(engine.previewImage.data[p * 4 + c], original[p * 3 + c]);
}

// --- Bound settings and JSON -------------------------------------------------------------------

TEST(EngineSettings, SetAlphaClampsToTheEnginesMaximum) {
  // The base engine caps alpha at 100 and the skin-mask engine at 200. Both clamp negatives to 0,
  // so 250 gives 100 and 200 respectively, while 150 is cut only by the base engine.
  PhotoEngine base;
  PhotoCreator skin(false);
  const struct {
    float given, base, skin;
  } cases[] = {{-0.5f, 0.0f, 0.0f}, {150.0f, 100.0f, 150.0f}, {250.0f, 100.0f, 200.0f}, {0.7f, 0.7f, 0.7f}};
  for (const auto& c : cases) {
    base.SetAlpha(c.given);
    skin.SetAlpha(c.given);
    EXPECT_EQ(*base.alphaPtr, c.base) << c.given;
    EXPECT_EQ(*skin.alphaPtr, c.skin) << c.given;
  }
  // NaN fails every comparison of the clamp and comes through unchanged.
  skin.SetAlpha(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(*skin.alphaPtr));

  // After AssignAlphaPointer, the engine reads and writes the host's variable, and it clamps that
  // variable at once: 250 becomes 200.
  float hostAlpha = 250.0f;
  skin.AssignAlphaPointer(&hostAlpha);
  EXPECT_EQ(hostAlpha, 200.0f) << "the host's own variable is clamped in place";
  skin.SetAlpha(0.3f);
  EXPECT_EQ(hostAlpha, 0.3f);
  // hostAlpha is declared after skin, so it is destroyed first; the pointer is turned back to the
  // engine's own storage before that happens.
  skin.AssignAlphaPointer(&skin.alphaStorage);
}

// Each case gives the JSON, the expected return code and the settings JSON afterwards. Scale is
// clamped to −1..3 (7 gives 3, 1e300 gives 3), and Layer to 0..1. SkinType takes any integer, with
// −1e300 saturating to INT_MIN. Alpha1 is stored as a float, so 0.7 prints as 0.699999988079071.
// Unknown keys are ignored. A non-object succeeds and changes nothing, while malformed text
// returns −1. A lowercase alpha1 following a string Alpha1 still sets 2.0 and succeeds.
TEST(EngineSettings, JsonOfTheSkinMaskEngine) {
  const struct {
    const char* json;
    int result;
    const char* after;
  } cases[] = {
      {"{}", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      {R"({"Scale":7})", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":3,"SkinType":2})"},
      {R"({"Scale":-5,"Layer":0})", 0, R"({"Alpha1":1.0,"Layer":0,"Scale":-1,"SkinType":2})"},
      {R"({"Layer":2})", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      {R"({"Alpha1":0.7,"Alpha2":"ignored"})", 0, R"({"Alpha1":0.699999988079071,"Layer":1,"Scale":-1,"SkinType":2})"},
      {R"({"Alpha1":"x","alpha1":2})", 0, R"({"Alpha1":2.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      {R"({"Alpha1":500})", 0, R"({"Alpha1":200.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      {R"({"SkinType":7})", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":-1,"SkinType":7})"},
      {R"({"Scale":1e300,"SkinType":-1e300})", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":3,"SkinType":-2147483648})"},
      {"[1,2]", 0, R"({"Alpha1":1.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      {"{oops", -1, R"({"Alpha1":1.0,"Layer":1,"Scale":-1,"SkinType":2})"},
      // Members before the one of the wrong type stay applied.
      {R"({"Alpha1":0.5,"Scale":"x","Layer":0})", -1, R"({"Alpha1":0.5,"Layer":1,"Scale":-1,"SkinType":2})"},
  };
  for (const auto& c : cases) {
    // A new engine per case, so every expected JSON starts from the defaults.
    PhotoCreator engine(false);
    EXPECT_EQ(engine.SetSettingsFromJson(c.json), c.result) << c.json;
    EXPECT_EQ(engine.GetSettingsInJson(), c.after) << c.json;
  }
}

// The base engine's JSON has Alpha2 and no SkinType. A failing call keeps the members applied
// before the bad one: Alpha1 stays 0.5 when Alpha2 is a string.
TEST(EngineSettings, JsonOfTheBaseEngine) {
  PhotoEngine engine;
  EXPECT_EQ(engine.GetSettingsInJson(), R"({"Alpha1":1.0,"Alpha2":1.0,"Layer":0,"Scale":-1})");
  EXPECT_EQ(engine.SetSettingsFromJson(R"({"Alpha1":0.5,"Alpha2":"x"})"), -1);
  EXPECT_EQ(engine.GetSettingsInJson(), R"({"Alpha1":0.5,"Alpha2":1.0,"Layer":0,"Scale":-1})");
  EXPECT_EQ(engine.SetSettingsFromJson(R"({"Alpha2":3,"Scale":2,"Layer":1})"), 0);
  EXPECT_EQ(engine.GetSettingsInJson(), R"({"Alpha1":0.5,"Alpha2":3.0,"Layer":1,"Scale":2})");
}

// Every output counts once, however many processes make outputs at once.
TEST(EngineSettings, OutputCounterLosesNoOutputOfConcurrentProcesses) {
  // The reluindex counter lives in the stored settings group, the only state the forked processes
  // share. Six children of 20 outputs each must raise it by exactly 120.
  PhotoEngine engine;
  const int before = getFromRegInt(engine.settingsGroup, "reluindex", 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 6; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PhotoEngine child;
      float* out = nullptr;
      // The output pointer is not looked at; only the counter update of each ComposeOutput call is
      // checked.
      for (int i = 0; i < 20; ++i) child.ComposeOutput(out);
      // _exit ends the child without running the copied gtest state's exit handlers or static
      // destructors.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    // Each child is reaped. A nonzero status or a failed wait counts as a failure.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(getFromRegInt(engine.settingsGroup, "reluindex", 0), before + 6 * 20);
}

// --- Progress functions and window -------------------------------------------------------------

TEST(EngineProgress, ConsoleBar) {
  // The bar is 70 characters between brackets. At 50, that is 35 '=' and a '>' followed by 34
  // spaces. At 100, it is 70 '=' with no '>'. NaN draws like 0. The trailing \r lets the next call
  // overwrite the line.
  const struct {
    float percent;
    std::string bar;
  } cases[] = {
      {0.0f, "[>" + std::string(69, ' ') + "] 0 %\r"},
      {50.0f, "[" + std::string(35, '=') + ">" + std::string(34, ' ') + "] 50 %\r"},
      {100.0f, "[" + std::string(70, '=') + "] 100 %\r"},
      {std::numeric_limits<float>::quiet_NaN(), "[>" + std::string(69, ' ') + "] 0 %\r"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ConsoleCallback(nullptr, c.percent);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.bar);
  }
}

namespace {
// Set by recordProgress, so the test can see what the engine forwards and with which context.
float forwardedPercent = -1.0f;
void* forwardedContext = nullptr;
void recordProgress(void* context, float percent) { forwardedContext = context, forwardedPercent = percent; }
}  // namespace

TEST(EngineProgress, PluginCallbackStopsOnEveryCodeButOpenAndApplyRequested) {
  // With a null context there is no engine to stop, and the callback returns false.
  EXPECT_FALSE(pluginProgressCallback(nullptr, 10.0f));
  PhotoCreator engine(false);
  engine.progressForwarder = recordProgress;
  const struct {
    int32_t code;
    bool stop;
  } cases[] = {{0, false}, {6, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}};
  for (const auto& c : cases) {
    engine.windowResult = c.code;
    EXPECT_EQ(pluginProgressCallback(&engine, 40.0f), c.stop) << c.code;
  }
  // The percent is stored as a fraction: 40 becomes 0.4. It is forwarded unchanged with the engine
  // as context.
  EXPECT_FLOAT_EQ(engine.progress, 0.4f);
  EXPECT_EQ(forwardedContext, &engine);
  EXPECT_EQ(forwardedPercent, 40.0f);
}

TEST(EngineWindow, ShowWithoutAWindowClosesWithCode2EveryTime) {
  PhotoCreator engine(false);
  // Without a window, each Show call returns kWindowClosed, not only the first.
  EXPECT_EQ(engine.Show(false, true), kWindowClosed);
  EXPECT_EQ(engine.Show(false, true), kWindowClosed);
  EXPECT_EQ(engine.GetTitle(), "Lumadermix Skin Mask v.1.019 ");
}

// --- Portrait factor ---------------------------------------------------------------------------

TEST(EngineScale, FactorTable) {
  // The cases fit the mean of the two sides divided by a portrait divisor at scale factor 100,
  // truncated: 350 for a close-up, 700 for half-length. For example, (6000 + 4000) / 2 / 700 = 7.1
  // gives 7. A scale factor of 200 gives 2000 / 175 = 11.4, so 11. (30000 + 20000) / 2 / 350 = 71
  // is cut to 25, and 600 / 350 = 1.7 falls below 2 and becomes 1. A choice of 1, 2 or 3 overrides
  // the estimate; −1 gives 1.
  const struct {
    float estimate;
    int choice, width, height;
    float scaleFactor;
    int factor;
  } cases[] = {
      {0.3f, 0, 2000, 2000, 100, 5},      // close-up: 2000 / 350
      {0.2f, 0, 1000, 1000, 100, 1},      // half-length: 1000 / 700 = 1.43
      {0.15f, 0, 6000, 4000, 100, 7},     // half-length
      {0.1f, 0, 6000, 4000, 100, 4},      // full-length
      {-1.0f, 0, 6000, 4000, 100, 14},    // no estimate: close-up
      {0.0005f, 0, 6000, 4000, 100, 14},  // no person: close-up
      {0.1f, 1, 6000, 4000, 100, 14},     // the choice replaces the estimate
      {0.3f, 2, 6000, 4000, 100, 7},     {0.3f, 3, 6000, 4000, 100, 4},    {0.3f, -1, 6000, 4000, 100, 1},  // not set
      {0.3f, 0, 2000, 2000, 200, 11},                                       // scale factor 200 halves the divisor
      {0.3f, 0, 2000, 2000, 50, 2},      {0.3f, 1, 30000, 20000, 100, 25},  // 71 before the limit
      {0.3f, 1, 600, 600, 100, 1},                                          // below 2 becomes 1
  };
  for (const auto& c : cases) {
    PhotoCreator engine(false);
    engine.faceSizeEstimate = c.estimate;
    *engine.portraitChoicePtr = c.choice;
    engine.scaleFactor = c.scaleFactor;
    // Only the size is set, without pixels, since the factor depends on it alone.
    engine.imageHandler.image.width = c.width;
    engine.imageHandler.image.height = c.height;
    EXPECT_EQ(engine.CalcNetDownscaleK(engine.scaleBase), c.factor)
        << "estimate " << c.estimate << ", choice " << c.choice << ", " << c.width << " x " << c.height;
    // The size-only image is cleared before the engine of this case goes away.
    engine.imageHandler.image = {};
  }
}

// --- Mask formulas -----------------------------------------------------------------------------

TEST(SkinMask, FormulaExamples) {
  // The expected bytes fit the formula value times 765, truncated and clamped to 0..255. For
  // example, 0.1 × 765 = 76.5 gives 76, and 535.5 gives 255. Skin type 3 yields only 255, 127 or
  // 0. NaN gives 0. A type outside 0..3 returns −1, meaning the mask byte is left as it was.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float o0, o1, o2;
    int type;
    float a;
    int byte;
  } cases[] = {
      {0.2f, 0.5f, 0.3f, 2, 1.0f, 255},                                    // 535.5
      {0.4f, 0.4f, 0.4f, 2, 1.0f, 255},                                    // 382.5
      {0.4f, 0.4f, 0.4f, 2, 0.0f, 0},    {0.4f, 0.3f, 0.5f, 2, 0.2f, 76},  // (0.0 + 0.1) × 765 = 76.5
      {0.0f, 1.0f, 0.0f, 0, 0.0f, 229},                                    // (1 − 0.7) × 765 = 229.5
      {0.0f, 0.0f, 1.0f, 0, 1.0f, 0},                                      // (−0.714 − 0.2) × 765
      {0.0f, 0.0f, 1.0f, 1, 0.0f, 255},                                    // (1 − 0.5) × 765
      {0.0f, 1.0f, 0.0f, 1, 1.0f, 0},                                      // (−0.5 − 0.5 + 0.5) × 765
      {0.0f, 0.4f, 0.1f, 3, 1.0f, 255},                                    // threshold 0.3
      {0.0f, 0.1f, 0.35f, 3, 1.0f, 127}, {0.0f, 0.5f, 0.6f, 3, 1.0f, 127}, {0.0f, 0.2f, 0.2f, 3, 1.0f, 0},
      {nan, 0.5f, 0.5f, 2, 1.0f, 0},     {0.0f, 1.0f, 1.0f, 7, 1.0f, -1},  // outside 0..3: unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(skinMaskValue(c.o0, c.o1, c.o2, c.type, c.a), c.byte)
        << c.o0 << " " << c.o1 << " " << c.o2 << " type " << c.type << " a " << c.a;
}

// The two-argument form splits 25 pixels so that worker 8 gets the last one and worker 9 gets
// none. The loops check that, for every worker count and pixel count including 0, the ranges
// follow one another without gap or overlap and end at the count.
TEST(SkinMask, WorkersCoverEveryPixelOnce) {
  EXPECT_EQ(workerRange(25, 8).begin, 24);
  EXPECT_EQ(workerRange(25, 8).end, 25);
  EXPECT_EQ(workerRange(25, 9).begin, workerRange(25, 9).end) << "worker 9 of a 5 × 5 image has nothing";
  for (int workers : {1, 2, 3, 10}) {
    for (int64_t count : {0, 1, 9, 10, 11, 25, 1999, 3000 * 1999}) {
      int64_t next = 0;
      for (int w = 0; w < workers; ++w) {
        const WorkerRange range = workerRange(count, w, workers);
        ASSERT_EQ(range.begin, next) << count << " over " << workers;
        ASSERT_LE(range.begin, range.end);
        next = range.end;
      }
      EXPECT_EQ(next, count) << workers;
    }
  }
  // The engine uses between 1 and 10 mask workers.
  EXPECT_GE(maskWorkerCount(), 1);
  EXPECT_LE(maskWorkerCount(), 10);
}

// --- Mask update, compositions and saving on a given network output ----------------------------

// A loaded 7 × 6 image whose network output is supplied by the test, so the mask steps run
// without a network.
class GivenOutput : public testing::Test {
 protected:
  static constexpr int W = 7, H = 6;  // two mask workers get 21 pixels each: 8, 4 and 1 at a time
  void SetUp() override {
    engine.autoScaleFeature = false;
    rgb = newSkinToneImage(W, H);
    rgb[0] = -0.25f;  // negative colours come out as 0
    ASSERT_TRUE(engine.LoadTexture(rgb, W, H, 3));
    // Three network classes per pixel, matching the output shape given below.
    classes.resize(W * H * 3);
    for (int p = 0; p < W * H; ++p) {
      // Class 0 cycles through 0 to 0.3 every 4 pixels, and class 1 through 0 to 0.3 every 7.
      // Class 2 falls from 0.3 to −0.52 at pixel 41, so the pixels take many different formula
      // values.
      classes[p * 3 + 0] = 0.1f * (p % 4);
      classes[p * 3 + 1] = 0.05f * (p % 7);
      classes[p * 3 + 2] = 0.3f - 0.02f * p;
    }
    // The engine only points into classes; TearDown clears the pointer before the vector is
    // destroyed.
    engine.networkOutput = {W, H, 3, classes.data()};
    // Marking the output valid lets UpdateImage build the mask from it without a network run.
    engine.networkResultValid = true;
  }
  void TearDown() override { engine.networkOutput = {}; }

  PhotoCreator engine{true};
  float* rgb = nullptr;
  std::vector<float> classes;
};

// Every mask byte is the formula's, for each skin type and sensitivity, on outputs spread
// over the whole byte range and on NaN and infinities; a skin type the formula does not know
// leaves the bytes as they were.
TEST_F(GivenOutput, MaskBytesAreTheFormulasForEverySkinType) {
  // Values spread over −1.7..1.7 push the formula past both ends of the byte range.
  for (int p = 0; p < W * H * 3; ++p) classes[p] = 1.7f * std::sin(0.9f * float(p));
  classes[4] = NAN, classes[9] = INFINITY, classes[20] = -INFINITY, classes[33] = NAN;
  for (int type : {0, 1, 2, 3, 7}) {
    for (float alpha : {0.0f, 0.6f, 2.0f}) {
      SCOPED_TRACE(testing::Message() << "skin type " << type << ", sensitivity " << alpha);
      // Filled with 77 so that a type the formula rejects shows up as untouched bytes.
      std::fill(engine.skinMask.get(), engine.skinMask.get() + W * H, uint8_t{77});
      *engine.skinTypePtr = type;
      *engine.alphaPtr = alpha;
      engine.networkResultValid = true;
      engine.UpdateImage(false, nullptr, true);
      for (int p = 0; p < W * H; ++p) {
        const float* o = &classes[p * 3];
        const int want = skinMaskValue(o[0], o[1], o[2], type, alpha);
        // A negative reference value means the formula leaves the byte alone, so the 77 must
        // remain.
        ASSERT_EQ(engine.skinMask[p], want < 0 ? 77 : want) << p;
      }
    }
  }
  *engine.skinTypePtr = 2;
  *engine.alphaPtr = 1.0f;
}

TEST_F(GivenOutput, UpdateComputesMaskAndPreviewFromTheNetworkOutput) {
  // A user mask of 0 at pixel 3 must darken that preview pixel whatever the skin mask says.
  engine.userMask[3] = 0;
  engine.UpdateImage(false, nullptr, false);
  for (int p = 0; p < W * H; ++p) {
    const float* o = &classes[p * 3];
    ASSERT_EQ(engine.skinMask[p], skinMaskValue(o[0], o[1], o[2], 2, 1.0f)) << p;
    const float* px = engine.previewImage.data + p * 4;
    const float green = engine.imageHandler.image.data[p * 3 + 1];
    // The preview's red channel carries the photo's green, while green and blue carry that green
    // times the skin mask and the user mask.
    const float m = p == 3 ? 0.0f : engine.skinMask[p] / 255.0f;
    EXPECT_EQ(px[0], green);
    EXPECT_FLOAT_EQ(px[1], m * green) << p;
    EXPECT_EQ(px[1], px[2]);
    EXPECT_EQ(px[3], 1.0f);
  }

  const std::vector<uint8_t> before(engine.skinMask.get(), engine.skinMask.get() + W * H);
  // The JSON accepts type 7, and the next update leaves every mask byte unchanged.
  ASSERT_EQ(engine.SetSettingsFromJson(R"({"SkinType":7})"), 0);
  engine.UpdateImage(false, nullptr, false);
  EXPECT_EQ(std::vector<uint8_t>(engine.skinMask.get(), engine.skinMask.get() + W * H), before)
      << "an unknown skin type leaves the mask as it was";
}

TEST_F(GivenOutput, OutputIsThePhotoWithTheMaskAsAlphaOrTheMaskAlone) {
  // The alpha is the product of both masks over 255², so 128 roughly halves pixel 5's alpha.
  engine.userMask[5] = 128;
  float* out = nullptr;
  testing::internal::CaptureStdout();  // the engine's diagnostic line is no part of the result
  ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
  testing::internal::GetCapturedStdout();
  for (int p = 0; p < W * H; ++p) {
    // The colours are the loaded photo with negatives clamped to 0, so the −0.25 in rgb[0] comes
    // out as 0.
    for (int c = 0; c < 3; ++c) ASSERT_EQ(out[p * 4 + c], std::max(rgb[p * 3 + c], 0.0f));
    EXPECT_FLOAT_EQ(out[p * 4 + 3], engine.skinMask[p] * engine.userMask[p] / 65025.0f) << p;
  }
  EXPECT_EQ(out[0], 0.0f);

  // With grey output, RGB carries the combined mask and alpha is always 1.
  engine.greyMaskOutput = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
  testing::internal::GetCapturedStdout();
  for (int p = 0; p < W * H; ++p) {
    const float grey = engine.skinMask[p] / 255.0f * (engine.userMask[p] / 255.0f);
    EXPECT_FLOAT_EQ(out[p * 4], grey);
    EXPECT_EQ(out[p * 4 + 1], out[p * 4]);
    EXPECT_EQ(out[p * 4 + 3], 1.0f);
  }
  // The caller frees the composed buffer with delete[].
  delete[] out;
}

// Each UpdateSave call advances the save by one step, raising progress by a quarter up to 1, where
// it stays. After six calls, the save is no longer running and rests in step 4.
TEST_F(GivenOutput, SaveStepsWriteThePngThroughTheSaveStateMachine) {
  TempDir dir;
  const std::string path = dir.file("masked.png");
  engine.SaveImage(path, false, false, nullptr);  // the photo with the mask as alpha
  const float expected[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f};
  testing::internal::CaptureStdout();
  for (float progress : expected) {
    engine.UpdateSave(false);
    EXPECT_EQ(engine.progress, progress);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(engine.saving);
  EXPECT_EQ(engine.saveStep, 4);

  int width = 0, height = 0;
  const std::vector<unsigned char> alpha = readPngAlpha(path, width, height);
  ASSERT_EQ(alpha.size(), static_cast<size_t>(W * H));
  // The PNG keeps 8-bit alpha, so a difference of one from rounding is allowed.
  for (int p = 0; p < W * H; ++p) EXPECT_NEAR(alpha[p], engine.skinMask[p], 1) << p;
}

// The file is made from rows composed as the bitmap is filled; it must be the file that the
// whole-image composition converted afterwards gives, byte for byte, at every output depth.
TEST_F(GivenOutput, RowByRowWriteEqualsTheWholeOutputConverted) {
  struct Case {
    const char* name;
    bool grey, withAlpha;
  };
  const Case cases[] = {
      {"rgba8.png", false, true}, {"rgba16.tif", false, true}, {"grey.png", true, false}, {"grey.jpg", true, false}};
  // Reads the whole file as bytes, so the two writes are compared byte for byte.
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  engine.userMask[4] = 90;
  // The last pixel is changed as well, so the final row written is also checked.
  engine.userMask[W * H - 1] = 3;
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.greyMaskOutput = c.grey;
    *engine.layerFlagPtr = c.withAlpha;
    const std::string whole = dir.file(std::string("whole-") + c.name), rows = dir.file(std::string("rows-") + c.name);
    testing::internal::CaptureStdout();
    float* out = nullptr;
    ASSERT_TRUE(engine.ComposeOutput(out));
    // The reference output is handed to the image handler, which owns it from here on.
    engine.imageHandler.outputPixels.reset(out);
    engine.imageHandler.greyOutput = c.grey;
    ASSERT_TRUE(engine.imageHandler.PrepareDataForSaving(whole, c.withAlpha));
    engine.imageHandler.SaveImageICC();
    std::string why;
    ASSERT_TRUE(engine.imageHandler.WriteOutputFile(whole, why)) << why;
    // The row-by-row write under test, to a second file.
    ASSERT_TRUE(engine.WriteResult(rows, false));
    testing::internal::GetCapturedStdout();
    // Once the row-by-row write has run, the handler holds no full-size output buffer.
    EXPECT_FALSE(engine.imageHandler.outputPixels) << "no full-size output was made";
    const std::string expected = bytes(whole);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(bytes(rows), expected);
  }
}

// The pipeline's write step and the editor's save steps give the same file, byte for byte.
TEST_F(GivenOutput, PipelineWritesWhatTheSaveStepsWrite) {
  TempDir dir;
  engine.userMask[4] = 90;
  // The save is armed, and FinishSave then runs all its remaining steps in one call.
  engine.SaveImage(dir.file("saved.png"), false, true, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(engine.FinishSave(false));
  // The pipeline steps that follow must reproduce the same file from the same network output.
  ASSERT_TRUE(engine.PredictSkin(nullptr));
  ASSERT_TRUE(engine.WriteResult(dir.file("written.png"), false));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine.progress, 1.0f);
  EXPECT_FALSE(engine.saving);
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string saved = bytes(dir.file("saved.png"));
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(bytes(dir.file("written.png")), saved);
}

// An engine that no window shows makes no preview, and masks and writes the same file.
TEST_F(GivenOutput, WindowlessEngineWritesTheSameFileWithoutAPreview) {
  // A second engine needs its own copy of the photo, since LoadTexture keeps the buffer it is
  // given.
  PhotoCreator windowless{true};
  windowless.windowless = true;
  windowless.autoScaleFeature = false;
  float* copy = newSkinToneImage(W, H);
  std::copy(rgb, rgb + W * H * 3, copy);
  ASSERT_TRUE(windowless.LoadTexture(copy, W, H, 3));
  windowless.networkOutput = {W, H, 3, classes.data()};
  windowless.networkResultValid = true;
  // Both engines get the same user mask change, so their files can match byte for byte.
  engine.userMask[4] = windowless.userMask[4] = 90;
  engine.UpdateImage(false, nullptr, false);
  windowless.UpdateImage(false, nullptr, false);
  // A windowless engine allocates no preview, yet its mask must equal the shown engine's.
  EXPECT_EQ(windowless.previewImage.data, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(windowless.skinMask.get(), windowless.skinMask.get() + W * H),
            std::vector<uint8_t>(engine.skinMask.get(), engine.skinMask.get() + W * H));
  TempDir dir;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(engine.WriteResult(dir.file("shown.png"), false));
  ASSERT_TRUE(windowless.WriteResult(dir.file("windowless.png"), false));
  testing::internal::GetCapturedStdout();
  // Cleared because this engine points into the fixture's classes vector, as TearDown does for the
  // fixture's engine.
  windowless.networkOutput = {};
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_FALSE(bytes(dir.file("shown.png")).empty());
  EXPECT_EQ(bytes(dir.file("windowless.png")), bytes(dir.file("shown.png")));
}

TEST_F(GivenOutput, AFailedWriteLeavesNothingAndReturnsToIdle) {
  TempDir dir;
  // The folder does not exist, so the write must fail.
  const std::string path = dir.file("missing-folder/masked.png");
  ImGui::ClearAllNotifications();
  engine.SaveImage(path, false, true, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(engine.FinishSave(false));
  testing::internal::GetCapturedStdout();
  // On failure, the save returns to idle (step −1), busy is cleared, the error flag is set and
  // exactly one toast is posted. No folder is created, and the image stays loaded.
  EXPECT_EQ(engine.saveStep, -1);
  EXPECT_FALSE(engine.busy);
  EXPECT_TRUE(engine.errorFlag);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-folder")));
  EXPECT_EQ(ImGui::notifications.size(), 1u);
  EXPECT_TRUE(engine.ImageLoaded()) << "the loaded image stays";
}

TEST(EngineSave, WithoutOutputImageTheSaveStopsInStepZero) {
  PhotoCreator engine(true);
  ImGui::ClearAllNotifications();
  // No image is loaded, so the save has no output to write.
  engine.SaveImage("/nonexistent/x.png", false, true, nullptr);
  engine.UpdateSave(false);
  EXPECT_TRUE(hasToast("Can't save the image - image data missing. Please check that you have enough RAM available"));
  EXPECT_EQ(engine.saveStep, -1);
  EXPECT_FALSE(engine.saving);
  // The save stops in step zero, which leaves progress at −0.25, with the toast naming the missing
  // image data.
  EXPECT_EQ(engine.progress, -0.25f);
}

TEST(EngineFiles, HostEnginesRefuseFilesAndKeepTheirImage) {
  TempDir dir;
  writeSkinTonePng(dir.file("photo.png"), 8, 8);
  PhotoCreator engine(false);
  engine.autoScaleFeature = false;
  float* rgb = newConstantImage(6, 6, 0.1f, 0.2f, 0.3f);
  ASSERT_TRUE(engine.LoadTexture(rgb, 6, 6, 3));
  // An engine constructed with false refuses a file load. It keeps the very buffer and size it was
  // given, not a copy.
  EXPECT_FALSE(engine.LoadMainTextureFromFile(dir.file("photo.png")));
  EXPECT_EQ(engine.imageHandler.image.data, rgb);
  EXPECT_EQ(engine.imageHandler.image.width, 6);
}
