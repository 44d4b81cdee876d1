// The processing thread on the shipped networks: one run at a time, cancel, restart during a
// run. Also run under ThreadSanitizer (label "tsan").
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_fixtures.h"
#include "photo_creator.h"

using namespace engine_test;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds or a minute has passed.
template <typename Condition>
bool waitFor(Condition condition) {
  // Polls every 2 ms and gives up after 60 s, returning false, so a run that never reaches the
  // condition fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

// One engine and one loaded network set are shared by the whole suite, created with OpenCL before
// the first test and deleted after the last. Because the engine is shared, SetUp must undo
// whatever state the previous test left behind.
class ProcessingThread : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new PhotoCreator(false);
    engine->InitAILayers(OpenCL);
    ASSERT_TRUE(engine->LoadModelSystem(OpenCL) && engine->LoadModel(OpenCL, false)) << engine->errorText;
  }
  static void TearDownTestSuite() { delete engine; }

  // 1400 × 1400 at factor 1: 4 × 4 tiles, long enough to act during the run.
  void SetUp() override {
    // Clears the previous photo and resets windowResult and errorFlag, which the cancel and close
    // tests change, then loads a fresh 1400 × 1400 skin-tone photo.
    engine->ClearImageData();
    engine->windowResult = kWindowOpen;
    engine->errorFlag = false;
    ASSERT_TRUE(engine->LoadTexture(newSkinToneImage(1400, 1400), 1400, 1400, 3));
    *engine->portraitChoicePtr = -1;
  }
  static PhotoCreator* engine;
};
PhotoCreator* ProcessingThread::engine = nullptr;

TEST_F(ProcessingThread, RunsToTheEndOnceAndIgnoresASecondStart) {
  // Both starts are issued without waiting. The second one must not replace the thread or raise
  // runningCount.
  engine->StartNetProcessingInThread();
  const std::thread::id first = engine->processingThread.get_id();
  engine->StartNetProcessingInThread();
  EXPECT_EQ(engine->processingThread.get_id(), first) << "a start during a run is ignored";
  EXPECT_EQ(engine->runningCount, 1);
  // Stop waits for the run to finish, after which the full-width result must be valid. The second
  // Stop has no thread left to join and must return quietly.
  engine->StopNetProcessing();
  EXPECT_EQ(engine->runningCount, 0);
  EXPECT_FALSE(engine->busy);
  EXPECT_TRUE(engine->networkResultValid);
  EXPECT_EQ(engine->networkOutput.width, 1400);
  EXPECT_FALSE(engine->errorFlag);
  engine->StopNetProcessing();  // nothing left to join
}

TEST_F(ProcessingThread, CancelStopsAtTheNextTileWithoutAnError) {
  engine->StartNetProcessingInThread();
  ASSERT_TRUE(waitFor([] { return engine->progress > 0.0f; }));
  // The cancel is only noticed once a tile has given progress. The run then ends without a result
  // or an error, and progress stays below 1.
  engine->windowResult = kWindowCancelled;
  engine->StopNetProcessing();
  EXPECT_EQ(engine->runningCount, 0);
  EXPECT_FALSE(engine->busy);
  EXPECT_FALSE(engine->networkResultValid);
  EXPECT_EQ(engine->networkOutput.data, nullptr);
  EXPECT_FALSE(engine->errorFlag) << "a cancel is not an error";
  EXPECT_LT(engine->progress, 1.0f);
}

TEST_F(ProcessingThread, RestartDuringARunStartsAFreshRunThatCompletes) {
  engine->StartNetProcessingInThread();
  ASSERT_TRUE(waitFor([] { return engine->progress > 0.1f; }));
  // ReUpdateImage(true) in the middle of a run restarts it. windowResult goes back to open, and
  // progress falls back below 0.1 as the new run begins.
  engine->ReUpdateImage(true);
  EXPECT_EQ(engine->windowResult, kWindowOpen);
  // The new run starts again from the first tile.
  EXPECT_TRUE(waitFor([] { return engine->progress < 0.1f; }));
  engine->StopNetProcessing();
  EXPECT_TRUE(engine->networkResultValid);
  EXPECT_EQ(engine->networkOutput.width, 1400);
  EXPECT_FALSE(engine->errorFlag);
  EXPECT_FALSE(engine->busy);
}

TEST_F(ProcessingThread, ClearingTheImageDuringARunWaitsForIt) {
  engine->StartNetProcessingInThread();
  // With the window closed, ClearImageData must wait for the running thread before it frees the
  // image. PrepareImage then has no image and starts no thread.
  engine->windowResult = kWindowClosed;
  engine->ClearImageData();
  EXPECT_EQ(engine->runningCount, 0);
  EXPECT_FALSE(engine->ImageLoaded());
  engine->PrepareImage();
  EXPECT_FALSE(engine->processingThread.joinable()) << "nothing to process without an image";
}
