// The batch list and run: output names, dropped folders, the thumbnail loader with deletions
// from the window thread while it works, and runs over real files with the real networks
// (an existing output, an undecodable file, a good file; pause and resume).
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_fixtures.h"
#include "photo_creator.h"

using namespace engine_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls every 5 ms until the condition holds. It returns false once the limit has passed, so
// callers ASSERT on it instead of hanging.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 600s) {  // generous for sanitizer builds
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Copies the list while holding the batch mutex. Tests then inspect a snapshot while the loader or
// run thread may still change the list.
std::vector<BatchImage> entries(PhotoEngine& engine) {
  std::lock_guard<std::mutex> lock(engine.batch.mutex);
  return engine.batch.images;
}

// Returns -1 when no entry has the path. The deletion test relies on this to show that a removed
// photo did not come back.
int32_t statusOf(PhotoEngine& engine, const std::string& path) {
  for (const BatchImage& entry : entries(engine))
    if (entry.path == path) return entry.status;
  return -1;
}

}  // namespace

TEST(BatchNames, OutputsGoToRetouchedKeepingTheMaskFormat) {
  const std::pair<std::string, std::string> cases[] = {
      {"/shoot/a.png", "/shoot/Retouched/a_retouched.png"},
      {"/shoot/b.TIFF", "/shoot/Retouched/b_retouched.TIFF"},
      {"/shoot/c.tif", "/shoot/Retouched/c_retouched.tif"},
      {"/shoot/d.jpg", "/shoot/Retouched/d_retouched.png"},  // JPEG cannot hold the mask
      {"/shoot/e.bmp", "/shoot/Retouched/e_retouched.png"},
      {"/shoot/two.dots.jpeg", "/shoot/Retouched/two.dots_retouched.png"},
  };
  // Outputs go to a Retouched folder beside the input, with "_retouched" before the extension.
  // png, tif and TIFF keep their extension and its case; other types become png. Only the last dot
  // splits the name: "two.dots.jpeg" gives "two.dots_retouched.png".
  for (const auto& [input, output] : cases) EXPECT_EQ(batchOutputPath(input), output) << input;
  // Both backslash and slash count as separators. A bare name comes back unchanged.
  EXPECT_EQ(batchFileName("C:\\photos\\x.jpg"), "x.jpg");
  EXPECT_EQ(batchFileName("/a/b/y.png"), "y.png");
  EXPECT_EQ(batchFileName("z.png"), "z.png");
}

TEST(BatchNames, PhotosThatWouldShareAnOutputGetNamesOfTheirOwn) {
  const struct {
    std::vector<std::string> inputs;
    std::string folder;
    std::vector<std::string> outputs;
  } cases[] = {
      {{"/s/a.jpg", "/s/a.png", "/s/a.BMP", "/s/b.jpg"},
       "",
       {"/s/Retouched/a_jpg_retouched.png", "/s/Retouched/a_png_retouched.png", "/s/Retouched/a_BMP_retouched.png",
        "/s/Retouched/b_retouched.png"}},
      // Different output types do not collide.
      {{"/s/a.tif", "/s/a.png"}, "", {"/s/Retouched/a_retouched.tif", "/s/Retouched/a_retouched.png"}},
      // One output folder for photos of two folders: the same name is numbered in list order.
      {{"/x/a.jpg", "/y/a.jpg", "/y/c.png"},
       "/out",
       {"/out/a_jpg_retouched.png", "/out/a_jpg_retouched_2.png", "/out/c_retouched.png"}},
  };
  // In the first case, a.jpg, a.png and a.BMP would all become a_retouched.png, so each keeps its
  // source extension in the name, while b.jpg stays plain. a.tif and a.png end in different types
  // and so do not collide. With one shared folder, the second a.jpg gets "_2".
  for (const auto& c : cases) EXPECT_EQ(batchOutputPaths(c.inputs, c.folder), c.outputs) << c.inputs[0];
}

TEST(BatchNames, DroppedFoldersAddTheirImagesSortedWithoutEarlierOutputs) {
  TempDir dir;
  fs::create_directories(dir.file("shoot/day2"));
  fs::create_directories(dir.file("shoot/Retouched"));
  for (const char* name : {"shoot/b.JPG", "shoot/a.png", "shoot/day2/c.tiff", "shoot/notes.txt",
                           "shoot/Retouched/a_retouched.png", "loose.bmp"})
    writeText(dir.file(name), "x");
  const std::vector<std::string> expected = {dir.file("loose.bmp"), dir.file("shoot/a.png"), dir.file("shoot/b.JPG"),
                                             dir.file("shoot/day2/c.tiff")};
  // Folders are searched into their subfolders. notes.txt is left out, and so is the earlier
  // output inside Retouched. The upper-case .JPG is kept, and the result comes in full-path order
  // whatever order the inputs were dropped in.
  EXPECT_EQ(expandDroppedPaths({dir.file("loose.bmp"), dir.file("shoot")}), expected);
}

TEST(BatchList, LoaderMakesThumbnailsAndReportsUnreadableFiles) {
  TempDir dir;
  writeSkinTonePng(dir.file("wide.png"), 600, 300);
  writeSkinTonePng(dir.file("small.png"), 90, 40);
  writeText(dir.file("broken.png"), "not a picture");
  PhotoCreator engine(true);
  // Three files make the list. The duplicate wide.png and the single small.png that follow add
  // nothing, so three entries remain.
  engine.LoadMainImage({dir.file("wide.png"), dir.file("small.png"), dir.file("broken.png")});
  engine.AddImageToListFiles(dir.file("wide.png"));
  engine.LoadMainImage({dir.file("small.png")});  // one file while a list exists: appended (once)
  // endThread becoming true marks the end of the loader's pass.
  ASSERT_TRUE(waitFor([&] { return engine.batch.endThread.load(); }));

  const std::vector<BatchImage> list = entries(engine);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(engine.screenMode, kModeListReady);
  EXPECT_EQ(list[0].name, "wide.png");
  // Thumbnails are 200 pixels high at 4 bytes a pixel: 600 x 300 becomes 400 x 200. The 90 x 40
  // photo is smaller than that and keeps its size.
  EXPECT_EQ(std::make_pair(list[0].width, list[0].height), std::make_pair(400, 200));
  EXPECT_EQ(list[0].pixels.size(), 400u * 200u * 4u);
  EXPECT_EQ(std::make_pair(list[1].width, list[1].height), std::make_pair(90, 40));  // never enlarged
  // The undecodable file stays in the list without a thumbnail and gives exactly one message
  // naming its path.
  EXPECT_FALSE(list[2].HasThumbnail());
  const std::vector<BatchMessage> messages = engine.TakeBatchMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].path, dir.file("broken.png"));
  EXPECT_NE(messages[0].text.find("Failed to load image " + dir.file("broken.png")), std::string::npos);

  // Clearing empties the list and returns the engine to single-image mode.
  engine.ClearBatching();
  EXPECT_EQ(engine.BatchCount(), 0u);
  EXPECT_EQ(engine.screenMode, kModeSingleImage);
}

// Run under ThreadSanitizer: deletions and additions on this thread while the loader works.
TEST(BatchList, DeletingWhileTheLoaderMakesThumbnails) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back(dir.file("p" + std::to_string(100 + i) + ".png"));
    writeSkinTonePng(files.back(), 640, 480);
  }
  PhotoCreator engine(true);
  // 24 photos of 640 x 480 keep the loader busy long enough for the deletions below to overlap it.
  engine.LoadMainImage(files);
  std::vector<std::string> deleted;
  // Up to 8 deletions, stopping early if the loader finishes first. The index round * 5 modulo the
  // current size spreads them over the list. For example, in round 5 the list has 19 entries left,
  // and 25 % 19 deletes index 6.
  for (int round = 0; round < 8 && !engine.batch.endThread; ++round) {
    std::this_thread::sleep_for(3ms);
    const std::vector<BatchImage> now = entries(engine);
    const size_t index = (round * 5) % now.size();
    deleted.push_back(now[index].path);
    ASSERT_TRUE(engine.DeleteBatchImage(index));
  }
  ASSERT_FALSE(deleted.empty());
  // The first deleted photo comes back and LoadBatching starts a pass for it. That gives files −
  // deleted + 1 entries, and only the later deletions must stay absent.
  engine.AddImageToListFiles(deleted.front());  // added back while the loader may still run
  engine.LoadBatching();
  ASSERT_TRUE(waitFor([&] { return engine.batch.endThread.load(); }));

  const std::vector<BatchImage> list = entries(engine);
  EXPECT_EQ(list.size(), files.size() - deleted.size() + 1);
  for (const BatchImage& entry : list) {
    // A 640 x 480 photo becomes 266 x 200: 640 * 200 / 480 = 266.67, truncated.
    EXPECT_EQ(entry.height, 200) << entry.path;
    EXPECT_EQ(entry.pixels.size(), 266u * 200u * 4u) << entry.path;
  }
  for (size_t i = 1; i < deleted.size(); ++i)
    EXPECT_EQ(statusOf(engine, deleted[i]), -1) << "deleted entry came back: " << deleted[i];

  // A clear issued right after a new pass begins must still leave the list empty.
  engine.LoadBatching();
  engine.ClearBatching();  // while a pass may be running
  EXPECT_EQ(engine.BatchCount(), 0u);
}

// Each test gets its own folder and an engine whose networks are loaded with OpenCL in SetUp. A
// loading failure is reported with errorText. engine is declared after dir, so it is destroyed
// before the folder is removed.
class BatchRun : public testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<PhotoCreator>(true);
    engine->InitAILayers(OpenCL);
    ASSERT_TRUE(engine->LoadModelSystem(OpenCL) && engine->LoadModel(OpenCL, false)) << engine->errorText;
  }
  // StartBatching is only called once the thumbnail pass has ended and the list is ready.
  void loadList(const std::vector<std::string>& files) {
    engine->LoadMainImage(files);
    ASSERT_TRUE(waitFor([&] { return engine->batch.endThread.load(); }));
    ASSERT_EQ(engine->screenMode, kModeListReady);
  }
  // Accepts either finished or paused, so the same wait serves both the full-run test and the
  // resume test.
  void waitForEnd() {
    ASSERT_TRUE(waitFor([&] {
      const int32_t mode = engine->screenMode;
      return mode == kModeFinished || mode == kModePaused;
    }));
  }
  TempDir dir;
  std::unique_ptr<PhotoCreator> engine;
};

TEST_F(BatchRun, ExistingBrokenAndGoodFilesRunToTheEnd) {
  const std::string done = dir.file("done.png"), broken = dir.file("broken.jpg"), good = dir.file("good.png");
  writeSkinTonePng(done, 120, 90);
  // A .jpg whose contents cannot be decoded, expected to end as kBatchFailed with no output file.
  writeText(broken, "\xFF\xD8\xFF\xE0 truncated jpeg");
  writeSkinTonePng(good, 160, 100);
  fs::create_directories(dir.file("Retouched"));
  // An output already present for done.png must make that photo skipped and leave the output's
  // text untouched.
  writeText(batchOutputPath(done), "an earlier output");
  // A snapshot of the inputs, to show afterwards that the run never writes into the photos
  // themselves.
  const std::string before[] = {readAll(done), readAll(broken), readAll(good)};

  engine->SetAlpha(1.5f);
  loadList({done, broken, good});
  engine->StartBatching();
  // The worker must report the same settings JSON as the engine, including the alpha set just
  // before the start.
  EXPECT_EQ(engine->batchWorker->GetSettingsInJson(), engine->GetSettingsInJson());
  waitForEnd();

  EXPECT_EQ(engine->screenMode, kModeFinished);
  EXPECT_EQ(statusOf(*engine, done), kBatchAlreadyExists);
  EXPECT_EQ(statusOf(*engine, broken), kBatchFailed);
  EXPECT_EQ(statusOf(*engine, good), kBatchCompleted);
  EXPECT_EQ(readAll(batchOutputPath(done)), "an earlier output");
  EXPECT_FALSE(fs::exists(batchOutputPath(broken)));
  int width = 0, height = 0;
  // One alpha byte a pixel: 160 * 100 = 16000.
  EXPECT_EQ(readPngAlpha(batchOutputPath(good), width, height).size(), 160u * 100u);
  EXPECT_EQ(readAll(done), before[0]);
  EXPECT_EQ(readAll(broken), before[1]);
  EXPECT_EQ(readAll(good), before[2]);
  const std::vector<BatchMessage> messages = engine->TakeBatchMessages();
  // The broken file gives one message from the thumbnail loader and a second from the run. The
  // run's message starts with the file's name.
  ASSERT_EQ(messages.size(), 2u);  // the loader's thumbnail error, the run's error
  EXPECT_NE(messages[1].text.find("broken.jpg: Failed to load image"), std::string::npos) << messages[1].text;
  EXPECT_FALSE(engine->busy);
  const BatchProgress progress = engine->GetBatchProgress();
  // done counts all three entries, skipped and failed ones included, so fraction reaches 1.
  EXPECT_EQ(progress.done, 3);
  EXPECT_FLOAT_EQ(progress.fraction, 1.0f);

  // Files added after a finished run start a fresh list state.
  const std::string more = dir.file("more.png");
  writeSkinTonePng(more, 80, 60);
  // Adding files after a finished run puts the engine back in list-ready mode and resets earlier
  // results to not processed.
  engine->AddDroppedFiles({more});
  ASSERT_TRUE(waitFor([&] { return engine->batch.endThread.load(); }));
  EXPECT_EQ(engine->screenMode, kModeListReady);
  EXPECT_EQ(statusOf(*engine, good), kBatchNotProcessed);
}

TEST_F(BatchRun, PauseKeepsUnfinishedPhotosForTheResume) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.file("r" + std::to_string(i) + ".png"));
    // At 700 x 500 the run is still on an early photo when it is stopped.
    writeSkinTonePng(files.back(), 700, 500);
  }
  loadList(files);
  engine->StartBatching();
  // rfind at position 0 tests for a prefix: the wait ends once the status text begins with "Photo
  // 1 of 3".
  ASSERT_TRUE(waitFor([&] { return engine->GetBatchProgress().statusText.rfind("Photo 1 of 3", 0) == 0; }));
  // The checks that follow do not wait, so paused mode and a clear busy flag must already hold
  // when StopBatching returns.
  engine->StopBatching();
  EXPECT_EQ(engine->screenMode, kModePaused);
  EXPECT_FALSE(engine->busy);
  int processed = 0;
  for (const std::string& file : files) processed += statusOf(*engine, file) == kBatchCompleted;
  EXPECT_LT(processed, 3);
  // An output must exist exactly for the photos marked completed. A partly written file for any
  // other photo fails here.
  for (const std::string& file : files)  // nothing half-written for the photos not done
    EXPECT_EQ(fs::exists(batchOutputPath(file)), statusOf(*engine, file) == kBatchCompleted) << file;

  // Starting again resumes the run, and all three photos must end completed.
  engine->StartBatching();
  waitForEnd();
  EXPECT_EQ(engine->screenMode, kModeFinished);
  for (const std::string& file : files) EXPECT_EQ(statusOf(*engine, file), kBatchCompleted) << file;
  size_t outputs = 0;
  // Only regular files are counted. Three means nothing besides the three results is left in the
  // folder.
  for (const auto& item : fs::directory_iterator(dir.file("Retouched"))) outputs += item.is_regular_file();
  EXPECT_EQ(outputs, 3u);  // no temporary files left behind

  // The reset returns every entry to not processed.
  engine->ResetBatchStatuses();  // "Start over again"
  for (const std::string& file : files) EXPECT_EQ(statusOf(*engine, file), kBatchNotProcessed);
}

// Writes the PNG at `png` again as `path` in the format of its name.
static void convertPng(const std::string& png, const std::string& path) {
  // An ASSERT failure here returns from this helper only, and the test goes on. FreeImage picks
  // the saved format from the name's extension.
  FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, png.c_str(), 0);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_TRUE(FreeImage_Save(FreeImage_GetFIFFromFilename(path.c_str()), bitmap, path.c_str(), 0));
  FreeImage_Unload(bitmap);
}

// All three inputs are named "a", so their outputs collide. Their different sizes show which
// output came from which input.
TEST_F(BatchRun, SameNamesOfOtherTypesOverwriteAndAnOutputFolder) {
  // Three pictures of one name, told apart by their sizes.
  const std::string jpg = dir.file("a.jpg"), png = dir.file("a.png"), bmp = dir.file("a.bmp");
  writeSkinTonePng(png, 120, 90);
  writeSkinTonePng(dir.file("scratch.png"), 100, 70);
  convertPng(dir.file("scratch.png"), jpg);
  writeSkinTonePng(dir.file("scratch.png"), 80, 60);
  convertPng(dir.file("scratch.png"), bmp);
  fs::remove(dir.file("scratch.png"));
  const std::vector<std::string> inputs = {jpg, png, bmp};
  const std::pair<int, int> sizes[] = {{100, 70}, {120, 90}, {80, 60}};
  // Resets the statuses and forces list-ready mode so the same list can run again. It returns the
  // run's summary text.
  const auto runOnce = [&] {
    engine->ResetBatchStatuses();
    engine->screenMode = kModeListReady;
    engine->StartBatching();
    waitForEnd();
    EXPECT_EQ(engine->screenMode, kModeFinished);
    return engine->TakeBatchSummary();
  };
  // Each expected output must be a readable PNG with alpha and the size of its own input.
  const auto expectOutputs = [&](const std::string& folder) {
    const std::vector<std::string> outputs = batchOutputPaths(inputs, folder);
    for (size_t i = 0; i < inputs.size(); ++i) {
      int width = 0, height = 0;
      EXPECT_FALSE(readPngAlpha(outputs[i], width, height).empty()) << outputs[i];
      EXPECT_EQ(std::make_pair(width, height), sizes[i]) << outputs[i] << " is the output of " << inputs[i];
    }
  };
  loadList(inputs);

  EXPECT_EQ(runOnce(),
            "3 completed, 0 skipped (the result was already there), 0 failed.\n"
            "Results in the Retouched folder beside each photo.");
  expectOutputs("");
  for (const std::string& input : inputs) EXPECT_EQ(statusOf(*engine, input), kBatchCompleted);

  // Again: the results are there and kept, unless the run overwrites them.
  const auto written = fs::last_write_time(batchOutputPaths(inputs, "")[0]);
  // The results from the first run are present, so all three are skipped. Only the start of the
  // summary is compared.
  EXPECT_EQ(runOnce().rfind("0 completed, 3 skipped", 0), 0u);
  for (const std::string& input : inputs) EXPECT_EQ(statusOf(*engine, input), kBatchAlreadyExists);
  // One output is replaced with text. With overwrite set, all three are recomputed and the stale
  // file becomes a real image again.
  writeText(batchOutputPaths(inputs, "")[1], "stale");
  engine->batch.overwrite = true;
  EXPECT_EQ(runOnce().rfind("3 completed, 0 skipped", 0), 0u);
  expectOutputs("");
  // GE rather than GT, since a coarse file clock can give the rewrite the same timestamp.
  EXPECT_GE(fs::last_write_time(batchOutputPaths(inputs, "")[0]), written);

  // An output folder of the user's choice.
  fs::create_directories(dir.file("chosen"));
  // With a chosen folder, the output names come from batchOutputPaths with that folder, and the
  // summary names it.
  engine->SetBatchOutputFolder(dir.file("chosen"));
  EXPECT_EQ(runOnce(),
            "3 completed, 0 skipped (the result was already there), 0 failed.\nResults in " + dir.file("chosen") + ".");
  expectOutputs(dir.file("chosen"));
}
