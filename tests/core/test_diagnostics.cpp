// An owner's problems: recorded once, handed over once in the order they happened, toasts
// apart from failures, every one also in the engine log; several threads may record at once.
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "private_folder.h"
#include "temp_log.h"

// Title and text are joined by ": " only when both are non-empty. With an empty title or empty
// text, the other one stands alone, and two empty strings give "".
TEST(Diagnostics, LineJoinsTitleAndTextWithoutABareHeading) {
  const struct {
    std::string title, text, line;
  } cases[] = {
      {"Saving failed!", "Image not saved - disk full", "Saving failed!: Image not saved - disk full"},
      {"", "Image not saved - disk full", "Image not saved - disk full"},
      {"Not enough RAM to process the image!", "", "Not enough RAM to process the image!"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ((Problem{ProblemCode::kOutput, c.title, c.text}.line()), c.line) << c.title;
}

TEST(Diagnostics, HandsOverEachProblemOnceAndToastsApart) {
  Diagnostics diagnostics;
  diagnostics.record({ProblemCode::kNetwork, "Failed to process image", "too small", 0});
  diagnostics.record({ProblemCode::kNotice, "", "Switch model to 2", 5000});
  diagnostics.record({ProblemCode::kOutput, "Saving failed!", "disk full", 0});

  // Here only the kNotice problem comes back as a toast. Taking it leaves the network and output
  // failures in place for take(), and a second takeToasts() finds nothing.
  const std::vector<Problem> toasts = diagnostics.takeToasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].text, "Switch model to 2");
  EXPECT_TRUE(diagnostics.takeToasts().empty());

  // take() returns the remaining problems in the order they were recorded and empties them, so the
  // next call is empty.
  const std::vector<Problem> rest = diagnostics.take();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].code, ProblemCode::kNetwork);
  EXPECT_EQ(rest[1].code, ProblemCode::kOutput);
  EXPECT_TRUE(diagnostics.take().empty());
}

TEST(Diagnostics, EveryProblemReachesTheLogAndNoneIsLostBetweenThreads) {
  // The engine log is read from the private cache folder, so the test needs a private
  // XDG_CACHE_HOME rather than the user's own cache.
  if (!std::getenv("XDG_CACHE_HOME")) GTEST_SKIP() << "run through ctest, which sets a private XDG_CACHE_HOME";
  Diagnostics diagnostics;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&diagnostics, t] {
      for (int i = 0; i < kEach; ++i) diagnostics.record({ProblemCode::kInput, "", "thread " + std::to_string(t)});
    });
  for (std::thread& thread : threads) thread.join();
  // Four threads recording 200 problems each must leave all 800, with none lost when records race.
  EXPECT_EQ(diagnostics.take().size(), size_t(kThreads * kEach));

  diagnostics.record({ProblemCode::kDevice, "Lumadermix Skin Mask Error", "no device 7"});
  std::ifstream in(privateCachePath(kEngineLogName));
  const std::string log{std::istreambuf_iterator<char>(in), {}};
  // In the logged line, a space comes before the title, then ": " and the text, the same joining
  // that line() does.
  EXPECT_NE(log.find(" Lumadermix Skin Mask Error: no device 7\n"), std::string::npos);
}

TEST(Diagnostics, CurrentExceptionTextNamesWhatWasThrown) {
  const auto textOf = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // currentExceptionText needs a current exception, so it is called inside the catch. A
      // runtime_error gives its message, while a thrown int gives "unknown exception".
      return currentExceptionText();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(textOf([] { throw std::runtime_error("layer index 9"); }), "layer index 9");
  EXPECT_EQ(textOf([] { throw 42; }), "unknown exception");
}
