// The diagnostic logs in the private folder: entries are appended, a new log is ours alone,
// and a link planted under the log's name is never written through.
#include "temp_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "private_folder.h"

namespace fs = std::filesystem;

namespace {

// Reads the file's bytes as they are. If the file cannot be opened, the stream fails and the
// iterator range is empty, so the result is an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(TempLog, AppendsEntriesAndNeverFollowsAPlantedLink) {
  // Without a private XDG_CACHE_HOME the test would write into the user's real cache, so it skips
  // instead.
  if (!std::getenv("XDG_CACHE_HOME")) GTEST_SKIP() << "run through ctest, which sets a private XDG_CACHE_HOME";
  const fs::path log = privateCachePath("core-test.log");
  ASSERT_FALSE(log.empty());
  // Removing any earlier log means the next append creates the file, so the mode check below sees
  // a file made by this run.
  fs::remove(log);

  addLineToTempLog("core-test.log", "first");
  addLineToTempLog("core-test.log", "second");
  const std::string text = readText(log);
  // Each entry is expected to end in a space, its text and a blank line. Whatever comes before the
  // space is not checked.
  const size_t first = text.find(" first\n\n"), second = text.find(" second\n\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // Nothing may follow the second entry. For example, if " second\n\n" starts at byte 40, the file
  // must be exactly 49 bytes.
  EXPECT_EQ(text.size(), second + std::string(" second\n\n").size());
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path victim = log.parent_path() / "core-test-victim";
  std::ofstream(victim) << "victim";
  fs::remove(log);
  // The log's name now points at the victim. The append must not go through the link, so the
  // victim keeps its text and the link stays a link.
  fs::create_symlink(victim, log);
  addLineToTempLog("core-test.log", "redirected?");
  EXPECT_EQ(readText(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(log));
  fs::remove(log);
  fs::remove(victim);
}
