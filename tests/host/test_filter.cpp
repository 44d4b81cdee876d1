// The filter plug-in through the test host and the real engine module: the selector sequence,
// scripting parameters, both transfer paths, the result codes of bad documents and hosts, and
// the mask it writes compared with the engine's own output for the same image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "document_files.h"
#include "private_folder.h"
#include "temp_log.h"
#include "test_host.h"

using testhost::Action;
using testhost::Document;
using testhost::Host;
using testhost::HostOptions;
using testhost::Plane;
using testhost::RunOutcome;

namespace {

// Both directories come from the environment and fall back to the current directory when unset.
std::string buildDir() { return std::getenv("LM_BUILD_DIR") ? std::getenv("LM_BUILD_DIR") : "."; }
std::string sourceDir() { return std::getenv("LM_SOURCE_DIR") ? std::getenv("LM_SOURCE_DIR") : "."; }

// Every test shares one Host, built on first use, which loads the filter module from the build's
// lib directory.
Host& host() {
  static Host instance(buildDir() + "/lib/libLumadermixSkinMask.so");
  return instance;
}

// These are the scripting keys the filter records and replays: scale, sensitivity and skin type.
constexpr PIKey kScale = PI_FOURCC('I', 's', 'H', 'B');
constexpr PIKey kSensitivity = PI_FOURCC('S', 'e', 'n', 'F');
constexpr PIKey kSkinType = PI_FOURCC('S', 'k', 'T', 'P');

// Mirrors the filter's parameter block byte for byte: two floats, two 32-bit integers and four
// flag bytes, 20 bytes in all. The static_assert catches any padding that would shift the fields.
struct Block {
  float alpha1, alpha2;
  int32_t scale, skinType;
  uint8_t layerFlag, autoMask, showDialog, reserved;
};
static_assert(sizeof(Block) == 20, "the parameter block has 20 bytes");

// When the stored block has the wrong size, the EXPECT fails and a zeroed Block is returned, so
// the caller's checks fail visibly instead of reading stray bytes.
Block lastBlock() {
  Block block{};
  const auto& bytes = host().parameterBlock();
  EXPECT_EQ(bytes.size(), sizeof(Block));
  if (bytes.size() == sizeof(Block)) std::memcpy(&block, bytes.data(), sizeof block);
  return block;
}

// What fn added to the engine log, where the engine's and the filter's messages go; standard
// output, the host's, must stay empty.
template <typename Fn>
std::string capturedOutput(Fn fn) {
  // The log's size is taken before fn runs, and a missing log counts as 0. Reading from that
  // offset then returns only the lines fn appended.
  const std::string logPath = privateCachePath(kEngineLogName);
  const auto logSize = [&] {
    struct stat info {};
    return stat(logPath.c_str(), &info) == 0 ? static_cast<std::streamoff>(info.st_size) : std::streamoff(0);
  };
  const std::streamoff before = logSize();
  testing::internal::CaptureStdout();
  fn();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::ifstream in(logPath);
  in.seekg(before);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine's RGBA output for the document's rectangle, through the host-application functions
// of the same module, with the filter's default settings.
std::vector<float> engineOutput(const Document& document, PIRect32 r) {
  using Create = void* (*)();
  using Clear = void (*)(void*);
  using Process = int (*)(void*, float*, unsigned, unsigned, void (*)(void*, float));
  // The plain host-application exports of the same module are bound here, so the filter's result
  // can be compared with a direct engine run on identical input.
  auto create = reinterpret_cast<Create>(host().symbol("createInstance"));
  auto clear = reinterpret_cast<Clear>(host().symbol("clearInstance"));
  auto process = reinterpret_cast<Process>(host().symbol("processImageFromMemory"));
  const int width = r.right - r.left, height = r.bottom - r.top;
  // This is the full-scale value per depth: 255 for 8-bit, 32768 for 16-bit and 1 for float. For
  // example, a 16-bit value of 16384 becomes 0.5.
  const double full = document.depth == 8 ? 255.0 : document.depth == 16 ? 32768.0 : 1.0;
  // The fourth float of each pixel starts at 0. The tests read the engine's mask back from that
  // same slot after processing.
  std::vector<float> rgba(static_cast<size_t>(width) * height * 4, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        rgba[(static_cast<size_t>(y) * width + x) * 4 + c] =
            static_cast<float>(document.colour[c].get(r.left + x, r.top + y)) / static_cast<float>(full);
  auto settings = reinterpret_cast<int (*)(void*, const char*)>(host().symbol("setSettingsFromJson"));
  void* engine = create();
  EXPECT_NE(engine, nullptr);
  // Scale 0 matches the filter's default portrait choice, so the two paths use the same settings.
  EXPECT_EQ(settings(engine, R"({"Scale":0})"), 0);  // the filter's portrait choice: automatic
  EXPECT_EQ(process(engine, rgba.data(), width, height, nullptr), 0);
  clear(engine);
  return rgba;
}

// Clamps to 0–255 and rounds half up. For example, 0.5 → 127.5 + 0.5 = 128, −0.1 → 0, and 1.2 →
// 306.5 → 255.
uint8_t toByte(float v) {
  return static_cast<uint8_t>(std::min(std::floor(std::max(v, 0.0f) * 255.0f + 0.5f), 255.0f));
}

// A load failure is reported and an empty document is returned, which the calling test's later
// checks then reject.
Document portrait() {
  Document document;
  std::string error;
  EXPECT_TRUE(testhost::loadDocument(sourceDir() + "/samples/portrait.png", 8, document, error)) << error;
  return document;
}

void fill(Plane& plane, double value) {
  for (int y = 0; y < plane.height; ++y)
    for (int x = 0; x < plane.width; ++x) plane.set(x, y, value);
}

void expectHostMemoryReturned(const RunOutcome& outcome) {
  EXPECT_EQ(outcome.liveBuffers, 0u) << "host buffers not disposed";
}

class Filter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(host().ok()) << host().error(); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(Filter, LayerMaskIsTheEnginesMaskAndTheColoursStay) {
  Document document = portrait();
  document.layerMask.emplace(8, document.width, document.height);
  fill(*document.layerMask, 255);
  const Document before = document;

  // With a layer mask present, the run goes through selectors 2, 3 and 5, frees every host buffer
  // and leaves the colour planes untouched.
  const RunOutcome outcome = host().run(document, HostOptions{}, false);
  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.selectors, (std::vector<int>{2, 3, 5}));
  expectHostMemoryReturned(outcome);
  EXPECT_EQ(document.colour, before.colour) << "a layer mask leaves the photo as it was";

  // PIRect32 is given as top, left, bottom, right, so this rectangle covers the whole portrait.
  const std::vector<float> engine = engineOutput(before, PIRect32{0, 0, before.height, before.width});
  size_t differing = 0, skin = 0;
  for (int y = 0; y < document.height; ++y)
    for (int x = 0; x < document.width; ++x) {
      // The layer mask must equal the engine's alpha rounded to a byte for every pixel, with no
      // tolerance. More than 1000 pixels above 128 shows that the mask is not empty.
      const uint8_t want = toByte(engine[(static_cast<size_t>(y) * document.width + x) * 4 + 3]);
      differing += document.layerMask->get(x, y) != want;
      skin += want > 128;
    }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(skin, 1000u) << "the portrait's face is skin";

  // The finish selector records the parameters in order, sensitivity in percent.
  ASSERT_EQ(outcome.recorded.size(), 3u);
  EXPECT_EQ(outcome.recorded[0].key, kScale);
  EXPECT_EQ(outcome.recorded[1].key, kSensitivity);
  EXPECT_DOUBLE_EQ(outcome.recorded[1].value, 100.0);
  EXPECT_EQ(outcome.recorded[2].key, kSkinType);
  EXPECT_EQ(outcome.recorded[2].value, 2.0);
}

TEST_F(Filter, SelectionLimitsTheWorkToItsBoundsAndKeepsUnselectedPixels) {
  // 16-bit layer with transparency and no layer mask; a selection over the left half with a
  // hole in it.
  Document document = Document::make(40, 24, kPIModeRGB48, 16, 3);
  // Full 16-bit coverage is 32768. The selected pixels with 6 ≤ x ≤ 8 and 6 ≤ y ≤ 8 hold 40, below
  // the 128 threshold, so they act as a hole.
  document.transparency.emplace(16, 40, 24);
  fill(*document.transparency, 32768);
  document.selection.emplace(8, 40, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 20; ++x) document.selection->set(x, y, (x > 5 && x < 9 && y > 5 && y < 9) ? 40 : 255);
  const Document before = document;

  RunOutcome outcome;
  const std::string log = capturedOutput([&] { outcome = host().run(document, HostOptions{}, false); });
  ASSERT_EQ(outcome.result, 0) << log;
  expectHostMemoryReturned(outcome);
  // Without a layer mask the filter still succeeds but logs this request. The check reads the log,
  // because standard output must stay empty.
  EXPECT_NE(log.find("Please create a layer mask before applying the plugin!"), std::string::npos) << log;
  // Every transfer covers only the selection's bounds: columns 0 to 20 and all 24 rows.
  for (const testhost::Transfer& transfer : outcome.transfers) {
    EXPECT_EQ(transfer.rect.left, 0) << transfer.channel;
    EXPECT_EQ(transfer.rect.right, 20) << transfer.channel;
    EXPECT_EQ(transfer.rect.bottom - transfer.rect.top, 24) << transfer.channel;
  }

  // The engine sees only the 20 × 24 bounds, so the expected values are indexed with a row width
  // of 20.
  const std::vector<float> engine = engineOutput(before, PIRect32{0, 0, 24, 20});
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      // Unselected pixels keep their colour and full coverage; only selected ones take the
      // engine's result.
      const bool selected = x < 20 && before.selection->get(x, y) >= 128;
      for (int c = 0; c < 3; ++c) {
        double want = before.colour[c].get(x, y);
        if (selected) {
          const float* pixel = &engine[(static_cast<size_t>(y) * 20 + x) * 4];
          const float a = std::min(pixel[3], 1.0f);
          // The colour is pulled toward white by the mask. For example, c = 0.2 and a = 0.5 give 1
          // − 0.8 × 0.5 = 0.6, and 0.6 × 32768 = 19660.8, which floors to 19660.
          want = std::floor(std::min(std::max((1.0f - (1.0f - pixel[c]) * a) * 32768.0f, 0.0f), 32768.0f));
        }
        ASSERT_EQ(document.colour[c].get(x, y), want) << "x " << x << " y " << y << " channel " << c;
      }
      // The alpha, clamped to 0–1, goes into the transparency plane, scaled by 32768 and floored.
      const double coverage =
          selected
              ? std::floor(std::min(std::max(engine[(static_cast<size_t>(y) * 20 + x) * 4 + 3], 0.0f), 1.0f) * 32768.0f)
              : 32768.0;
      ASSERT_EQ(document.transparency->get(x, y), coverage) << "x " << x << " y " << y;
    }
}

TEST_F(Filter, HostWithoutChannelPortsWorksPlaneByPlane) {
  // A host of signature 'AffP' offers no channel ports suite: the filter still starts and
  // works through advance state, rows padded, coverage into the transparency plane; 8-bit
  // and 32-bit float planes.
  for (int depth : {8, 32}) {
    // The same document is tried at 8 bits and as a 32-bit float plane, where full coverage is 255
    // and 1.0.
    Document document = Document::make(24, 16, depth == 8 ? kPIModeRGBColor : kPIModeRGB48, depth, 3);
    document.transparency.emplace(depth, 24, 16);
    fill(*document.transparency, depth == 8 ? 255 : 1.0);
    const Document before = document;
    HostOptions options;
    options.signature = kPIHostSignatureAffP;
    options.channelPortsSuite = false;

    const RunOutcome outcome = host().run(document, options, false);
    ASSERT_EQ(outcome.result, 0) << depth << " bits";
    EXPECT_EQ(outcome.selectors, (std::vector<int>{2, 3, 5}));
    // Without channel ports nothing goes through transfers. All the work must take exactly 3 + 4
    // advance-state calls.
    EXPECT_TRUE(outcome.transfers.empty());
    EXPECT_EQ(outcome.advanceCalls, 3 + 4);

    const std::vector<float> engine = engineOutput(before, PIRect32{0, 0, 16, 24});
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        const float* pixel = &engine[(static_cast<size_t>(y) * 24 + x) * 4];
        const float a = std::min(pixel[3], 1.0f);
        for (int c = 0; c < 3; ++c) {
          const float colour = 1.0f - (1.0f - pixel[c]) * a;
          // At 8 bits the expected colour and coverage are the rounded bytes; at 32 bits they are
          // the floats themselves, compared exactly.
          ASSERT_EQ(document.colour[c].get(x, y), depth == 8 ? toByte(colour) : colour) << depth << " bits";
        }
        ASSERT_EQ(document.transparency->get(x, y), depth == 8 ? toByte(pixel[3]) : pixel[3]) << depth << " bits";
      }
  }
}

TEST_F(Filter, HostAbortCancelsAndLeavesTheDocument) {
  // The host aborts at progress call 0 or 2. Both must cancel during the start selector, leave the
  // document byte-identical and return every buffer.
  for (int abortAt : {0, 2}) {
    Document document = Document::make(32, 32, kPIModeRGBColor, 8, 3);
    document.layerMask.emplace(8, 32, 32);
    fill(*document.layerMask, 255);
    const Document before = document;
    HostOptions options;
    options.abortAtProgressCall = abortAt;
    const RunOutcome outcome = host().run(document, options, false);
    EXPECT_EQ(outcome.result, kPIErrUserCanceled) << "abort at progress call " << abortAt;
    EXPECT_EQ(outcome.lastSelector, kPISelectorStart);
    EXPECT_GT(outcome.progressCalls, abortAt);
    EXPECT_TRUE(document == before);
    expectHostMemoryReturned(outcome);
  }
}

TEST_F(Filter, DocumentsTheFilterCannotWorkOnEndWithAClearResult) {
  struct Case {
    const char* name;
    Document document;
    int16_t result;
  };
  // The first three documents are too small and fail with a read error; the three non-RGB modes
  // abort. No case may write any pixel.
  Case cases[] = {
      {"empty", Document::make(0, 0, kPIModeRGBColor, 8, 3), kPIErrReadFailed},
      {"one pixel", Document::make(1, 1, kPIModeRGBColor, 8, 3), kPIErrReadFailed},
      {"5x4", Document::make(5, 4, kPIModeRGBColor, 16, 3), kPIErrReadFailed},
      {"CMYK", Document::make(8, 8, kPIModeCMYKColor, 8, 4), kPIErrAbort},
      {"Lab", Document::make(8, 8, kPIModeLabColor, 8, 3), kPIErrAbort},
      {"16-bit Lab", Document::make(8, 8, kPIModeLab48, 16, 3), kPIErrAbort},
  };
  for (Case& c : cases) {
    const Document before = c.document;
    const RunOutcome outcome = host().run(c.document, HostOptions{}, false);
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.lastSelector, kPISelectorStart) << c.name;
    EXPECT_TRUE(c.document == before) << c.name;
    EXPECT_FALSE(std::any_of(outcome.transfers.begin(), outcome.transfers.end(), [](const testhost::Transfer& t) {
      return t.write;
    })) << c.name;
    expectHostMemoryReturned(outcome);
  }
}

TEST_F(Filter, HostsWithoutTheNeededSuitesAreRefused) {
  struct Case {
    const char* name;
    HostOptions options;
  };
  HostOptions noPorts, noBuffers;
  noPorts.channelPortsSuite = false;
  noBuffers.bufferSuite = false;
  // Each host lacks one required suite. The filter must refuse it at the prepare selector, before
  // touching the document.
  for (const Case& c : {Case{"no channel ports", noPorts}, Case{"no buffer suite", noBuffers}}) {
    Document document = Document::make(16, 16, kPIModeRGBColor, 8, 3);
    const Document before = document;
    const RunOutcome outcome = host().run(document, c.options, false);
    EXPECT_EQ(outcome.result, kPIErrHostInsufficient) << c.name;
    EXPECT_EQ(outcome.lastSelector, kPISelectorPrepare) << c.name;
    EXPECT_TRUE(document == before) << c.name;
  }
}

TEST_F(Filter, ReplayedParametersAreReadAndUnknownKeysSkipped) {
  // A grayscale document ends the start selector (-23) after the parameters were read; the
  // values the filter took are then in the parameter block.
  const Action action{{PI_FOURCC('X', 't', 'r', 'a'), kPITypeInteger, 7},
                      {kSensitivity, kPITypeFloat, 0.0},
                      {PI_FOURCC('Z', 'z', 'z', 'z'), kPITypeFloat, 1.5},
                      {kSkinType, kPITypeInteger, 3},
                      {kScale, kPITypeInteger, 2}};
  Document document = Document::make(16, 16, kPIModeGrayScale, 8, 1);
  const Document before = document;
  const RunOutcome outcome = host().run(document, HostOptions{}, true, &action);
  EXPECT_EQ(outcome.result, kPIErrReadFailed);
  EXPECT_EQ(outcome.selectors, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(document == before);
  const Block block = lastBlock();
  // A sensitivity of 0 is read as 0.01, while the replayed skin type and scale pass through
  // unchanged.
  EXPECT_FLOAT_EQ(block.alpha1, 0.01f) << "'SenF' 0 reads as 0.01";
  EXPECT_EQ(block.skinType, 3);
  EXPECT_EQ(block.scale, 2);
  EXPECT_EQ(block.layerFlag, 1) << "the globals' layer flag goes into the block";
  EXPECT_EQ(block.showDialog, 0) << "the dialog flag is cleared after the start";
}

// A skin type the engine has no mask for would give an empty mask reported as done: the start
// selector refuses it before any pixel is read or written.
TEST_F(Filter, ReplayedSkinTypeOutOfRangeIsRefused) {
  // −1 lies below the accepted skin types, and 4 and 42 lie above them. Each must be refused with
  // −30100 and leave the document untouched.
  for (const int skinType : {-1, 4, 42}) {
    const Action action{{kSkinType, kPITypeInteger, double(skinType)}};
    Document document = Document::make(16, 16, kPIModeRGBColor, 8, 3);
    const Document before = document;
    const RunOutcome outcome = host().run(document, HostOptions{}, false, &action);
    EXPECT_EQ(outcome.result, -30100) << skinType;
    EXPECT_TRUE(document == before) << skinType;
  }
}

TEST_F(Filter, RecordingAZeroSensitivityWritesHalfAPercent) {
  // The stored block holds alpha1 0, scale 1, skin type 0 and layer flag 1. Calling only the
  // finish selector records scale 1, sensitivity 0.5 and skin type 0.
  Block stored{0.0f, 0.0f, 1, 0, 1, 0, 0, 0};
  HostOptions options;
  options.parameterBlock.resize(sizeof stored);
  std::memcpy(options.parameterBlock.data(), &stored, sizeof stored);
  Document document = Document::make(8, 8, kPIModeRGBColor, 8, 3);
  const RunOutcome outcome = host().callSelector(kPISelectorFinish, document, options);
  EXPECT_EQ(outcome.result, 0);
  ASSERT_EQ(outcome.recorded.size(), 3u);
  EXPECT_EQ(outcome.recorded[0].value, 1.0);
  EXPECT_EQ(outcome.recorded[1].key, kSensitivity);
  EXPECT_DOUBLE_EQ(outcome.recorded[1].value, 0.5);
  EXPECT_EQ(outcome.recorded[2].value, 0.0);
}

TEST_F(Filter, ContinueSelectorAndFreshParameterBlock) {
  Document document = Document::make(8, 8, kPIModeRGBColor, 8, 3);
  const Document before = document;
  // On its own, the continue selector moves no pixels, makes no advance calls and changes nothing.
  // The block it leaves holds the defaults checked below.
  const RunOutcome outcome = host().callSelector(kPISelectorContinue, document, HostOptions{});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_TRUE(outcome.transfers.empty());
  EXPECT_EQ(outcome.advanceCalls, 0);
  EXPECT_TRUE(document == before);
  // A host without a block gets the defaults: layer flag 0, unlike the globals' 1.
  const Block block = lastBlock();
  EXPECT_EQ(block.alpha1, 1.0f);
  EXPECT_EQ(block.alpha2, 0.0f);
  EXPECT_EQ(block.scale, 0);
  EXPECT_EQ(block.skinType, 2);
  EXPECT_EQ(block.layerFlag, 0);
}

}  // namespace
