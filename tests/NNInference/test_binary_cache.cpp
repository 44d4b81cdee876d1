// The compiled-program cache: its file name and private folder, a second load that compiles
// nothing, and cache files that are damaged or planted, which are ignored and replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nn_test_support.h"
#include "private_folder.h"

namespace fs = std::filesystem;

namespace {

CNNWriter cacheModel() {
  CNNWriter writer(5);
  const int in = writer.input(3);
  const int c = writer.conv2d(in, 3, 4, CNNWriter::Conv{}, randomTensor(9 * 3 * 4, 21), randomTensor(4, 22));
  writer.op("mre1", {c});
  return writer;
}

std::vector<fs::path> cacheFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(privateCacheFolder()))
    if (entry.path().filename().string().rfind("ailayers_", 0) == 0) files.push_back(entry.path());
  return files;
}

void removeCacheFiles() {
  for (const fs::path& file : cacheFiles()) fs::remove_all(file);
}

class BinaryCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    // The test empties the cache folder; ctest gives it one of its own.
    if (!std::getenv("XDG_CACHE_HOME")) GTEST_SKIP() << "run through ctest, which sets a private XDG_CACHE_HOME";
    EngineTest::SetUp();
    removeCacheFiles();
  }
  std::vector<float> runOnce(int width, int height) {
    EXPECT_TRUE(load(cacheModel())) << oclErrorLog;
    const std::vector<float> input = randomTensor(size_t(width * height * 3), 5);
    const float* out = run(input, width, height, 3);
    EXPECT_NE(out, nullptr) << messages;
    return out ? std::vector<float>(out, out + width * height * 4) : std::vector<float>{};
  }
};

TEST(BinaryCacheName, KeepsLettersAndDigitsOfTheDeviceNameAndHashesTheDriverAndTheText) {
  const std::string path = NNModel::cacheFilePath("GeForce GTX 1080 (rev.2)", "3.1", "kernel text");
  const std::string name = fs::path(path).filename().string();
  const std::string head = "ailayers_GeForce_GTX_1080__rev_2__";
  ASSERT_EQ(name.rfind(head, 0), 0u) << name;
  const std::string hash = name.substr(head.size(), name.size() - head.size() - 4);
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << hash;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(fs::path(path).parent_path(), privateCacheFolder());
  EXPECT_EQ(path, NNModel::cacheFilePath("GeForce GTX 1080 (rev.2)", "3.1", "kernel text"));
  EXPECT_NE(path, NNModel::cacheFilePath("GeForce GTX 1080 (rev.2)", "3.1", "kernel text "));
  // A driver update compiles the same text differently.
  EXPECT_NE(path, NNModel::cacheFilePath("GeForce GTX 1080 (rev.2)", "3.2", "kernel text"));
}

TEST_F(BinaryCacheTest, ASecondLoadOfTheSameModelAndSizeCompilesNothing) {
  const int before = NNModel::sourceBuildCount();
  const std::vector<float> first = runOnce(12, 10);
  EXPECT_EQ(NNModel::sourceBuildCount(), before + 1);
  ASSERT_EQ(cacheFiles().size(), 1u);

  NNInference second;
  ASSERT_TRUE(second.initialize(0, false, "second", 0));
  const std::vector<uint8_t> bytes = cacheModel().bytes();
  ASSERT_TRUE(second.loadModelFromMemory(bytes.data(), bytes.size()));
  ASSERT_TRUE(second.allocate(12, 10, 3));
  const std::vector<float> input = randomTensor(12 * 10 * 3, 5);
  const float* out = second.predict(input.data(), 12, 10, 3, false);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(NNModel::sourceBuildCount(), before + 1);
  EXPECT_EQ(std::vector<float>(out, out + first.size()), first);

  // Another size is another program text: one more build and one more file.
  runOnce(8, 6);
  EXPECT_EQ(NNModel::sourceBuildCount(), before + 2);
  EXPECT_EQ(cacheFiles().size(), 2u);
}

TEST_F(BinaryCacheTest, ADamagedCacheFileIsIgnoredAndReplaced) {
  const std::vector<float> reference = runOnce(9, 7);
  ASSERT_EQ(cacheFiles().size(), 1u);
  const fs::path file = cacheFiles()[0];

  struct Damage {
    const char* what;
    void (*apply)(const fs::path&);
  };
  const Damage damages[] = {
      {"garbage", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "not a program binary"; }},
      {"empty", [](const fs::path& p) { std::ofstream(p, std::ios::trunc).flush(); }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"one byte changed",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         const auto at = std::streamoff(fs::file_size(p) / 3);
         f.seekg(at);
         const char byte = char(f.get());
         f.seekp(at);
         f.put(char(~byte));
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply(file);
    const int before = NNModel::sourceBuildCount();
    EXPECT_EQ(runOnce(9, 7), reference);
    EXPECT_EQ(NNModel::sourceBuildCount(), before + 1);
    // The rewritten file serves the next load without a build.
    EXPECT_EQ(runOnce(9, 7), reference);
    EXPECT_EQ(NNModel::sourceBuildCount(), before + 1);
  }
  // Nothing is left behind from writing under a temporary name.
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(BinaryCacheTest, ACacheFileThatCannotBeWrittenDoesNotStopTheModel) {
  const std::vector<float> reference = runOnce(9, 7);
  const fs::path file = cacheFiles().at(0);
  fs::remove(file);
  fs::create_directory(file);  // neither readable as a file nor replaceable by one
  clearEngineErrors();
  EXPECT_EQ(runOnce(9, 7), reference);
  EXPECT_NE(oclErrorLog.find("Failed to save shader cache"), std::string::npos);
  fs::remove_all(file);
}

// Another local user must not be able to redirect our writes or feed us a program: the cache
// lives in a folder only we can enter, and a link planted at a cache file's name is neither
// read nor written through.
TEST_F(BinaryCacheTest, TheCacheFolderIsPrivateAndPlantedLinksAreNotFollowed) {
  const std::string folder = privateCacheFolder();
  ASSERT_EQ(fs::path(folder), fs::path(std::getenv("XDG_CACHE_HOME")) / "lumadermix");
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // widened by someone: narrowed again on use
  const std::vector<float> reference = runOnce(9, 7);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path file = cacheFiles().at(0);
  const fs::path victim = fs::path(std::getenv("XDG_CACHE_HOME")) / "victim";
  std::ofstream(victim) << "precious";
  fs::remove(file);
  fs::create_symlink(victim, file);
  const int before = NNModel::sourceBuildCount();
  EXPECT_EQ(runOnce(9, 7), reference);
  EXPECT_EQ(NNModel::sourceBuildCount(), before + 1);
  EXPECT_FALSE(fs::is_symlink(file));  // replaced by a file of ours
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

}  // namespace
