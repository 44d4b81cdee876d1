// The per-user private folder: a folder that is a symbolic link is refused, so nothing is
// cached or logged through it, and a real folder in its place is used again.
#include "private_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

TEST(PrivateCacheFolder, RefusesAFolderThatIsALink) {
  const fs::path root = fs::temp_directory_path() / "cache-link-test";
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "lumadermix");
  const std::string saved = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  setenv("XDG_CACHE_HOME", root.c_str(), 1);
  EXPECT_EQ(privateCacheFolder(), "");
  EXPECT_EQ(privateCachePath("ailayers_dev.tmp"), "");
  fs::remove(root / "lumadermix");
  EXPECT_EQ(privateCacheFolder(), (root / "lumadermix").string());
  if (saved.empty())
    unsetenv("XDG_CACHE_HOME");
  else
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  fs::remove_all(root);
}
