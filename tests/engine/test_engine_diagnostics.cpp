// Two engines of one host application, working at the same time on two threads, each failing
// its own way: each reports its own texts and never the other's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixtures.h"
#include "host_api.h"
#include "notifications.h"
#include "photo_creator.h"

using namespace engine_test;

namespace {

struct Failure {
  int channels;           // fed to the segmentation network, which reads 3
  int side;               // of the photo given to the engine
  std::string ownText;    // what this engine must report
  std::string otherText;  // what only the other engine reports
};

std::atomic<int> waiting{2};

// Repeats a network failure and an engine failure; collects every report that is wrong.
std::vector<std::string> failRepeatedly(void* handle, const Failure& failure) {
  PhotoCreator& engine = *static_cast<PhotoCreator*>(handle);
  std::vector<std::string> wrong;
  const std::vector<float> pixels(16 * 16 * failure.channels, 0.5f);
  // Both threads start together, so their failures interleave.
  --waiting;
  while (waiting > 0) std::this_thread::yield();
  for (int i = 0; i < 20000 && wrong.size() < 5; ++i) {
    engine.wrappers[0]->predict(pixels.data(), 16, 16, failure.channels, false);
    const std::string text = engine.wrappers[0]->getErrorText(0);
    if (text.find(failure.ownText) == std::string::npos || text.find(failure.otherText) != std::string::npos)
      wrong.push_back("network report " + std::to_string(i) + ": " + text);
  }
  engine.ClearImageData();
  if (!engine.LoadTexture(newSkinToneImage(failure.side, failure.side), failure.side, failure.side, 3))
    return {"the photo did not load"};
  float* out = nullptr;
  const bool produced = engine.GetOutputImage(out, nullptr, true);
  delete[] out;
  if (produced == (failure.side < 5)) wrong.push_back("a " + std::to_string(failure.side) + " pixel photo");
  if (failure.side < 5 && engine.errorText.find("The image is " + std::to_string(failure.side)) == std::string::npos)
    wrong.push_back("engine report: " + engine.errorText);
  return wrong;
}

}  // namespace

TEST(EngineDiagnostics, TwoHostEnginesOnTwoThreadsReportOnlyTheirOwnFailures) {
  void* first = createInstance();
  void* second = createInstance();
  ASSERT_TRUE(first && second);
  const Failure one{1, 4, "input channels mismatch: got 1 ", "got 2 "};
  const Failure two{2, 6, "input channels mismatch: got 2 ", "got 1 "};
  std::vector<std::string> firstWrong, secondWrong;
  std::thread a([&] { firstWrong = failRepeatedly(first, one); });
  std::thread b([&] { secondWrong = failRepeatedly(second, two); });
  a.join();
  b.join();
  for (const std::string& text : firstWrong) ADD_FAILURE() << "first engine, " << text;
  for (const std::string& text : secondWrong) ADD_FAILURE() << "second engine, " << text;

  // A windowless host engine keeps its toasts: the process's one toast list stays untouched.
  ImGui::ClearAllNotifications();
  auto& engine = *static_cast<PhotoCreator*>(second);
  engine.ClearImageData();
  EXPECT_FALSE(engine.WriteResult("/proc/never-written.png", false));
  const std::vector<std::string> toasts = engine.TakeKeptToasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].find("image data missing"), std::string::npos) << toasts[0];
  EXPECT_TRUE(ImGui::notifications.empty());
  EXPECT_TRUE(static_cast<PhotoCreator*>(first)->TakeKeptToasts().empty());

  // The first engine's too small photo is one problem, handed over once with its code and
  // text; the error flag, title and text that said the same are cleared with it.
  auto& failed = *static_cast<PhotoCreator*>(first);
  std::vector<Problem> runs;
  for (const Problem& problem : failed.TakeProblems())
    if (problem.title == "Failed to process image") runs.push_back(problem);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].code, ProblemCode::kNetwork);
  EXPECT_EQ(runs[0].text.rfind("The image is 4 x 4 pixels; a skin mask needs at least 5 x 5.", 0), 0u) << runs[0].text;
  EXPECT_TRUE(!failed.errorFlag && failed.errorTitle.empty() && failed.errorText.empty());
  EXPECT_TRUE(failed.TakeProblems().empty());
  clearInstance(first);
  clearInstance(second);
}
