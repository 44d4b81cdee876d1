// Tests of resource loading: files are found beside the module that holds the code (here the
// test program in <build>/tests/, so in <build>/lib/lumadermix-resources/), never through
// the working directory.
#include "resources.h"
#include "sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

const char* kFont = "/usr/share/fonts/truetype/quicksand/Quicksand-Regular.ttf";

std::vector<unsigned char> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path exeDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Restores the working directory after a test moved it.
struct WorkingDirectory {
  fs::path saved = fs::current_path();
  ~WorkingDirectory() { fs::current_path(saved); }
};

TEST(Resources, ModuleIsTheTestProgram) { EXPECT_EQ(fs::path(moduleDirectory()), exeDir()); }

TEST(Resources, FontIsReadInBothForms) {
  const std::vector<unsigned char> expected = readBytes(kFont);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(loadResource("Quicksand-Regular", "ttf"), expected);

  unsigned char* data = nullptr;
  unsigned long size = 0;
  loadResource("Quicksand-Regular", "ttf", data, size);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::vector<unsigned char>(data, data + size), expected);
  delete[] data;
}

TEST(Resources, MissingResourceLeavesTheOutputsUntouched) {
  unsigned char sentinel = 0;
  unsigned char* data = &sentinel;
  unsigned long size = 77;
  loadResource("no-such-resource", "png", data, size);
  EXPECT_EQ(data, &sentinel);
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(loadResource("no-such-resource", "png").empty());
  EXPECT_TRUE(loadResource("Quicksand-Regular", "otf").empty());  // the type is part of the name
  EXPECT_EQ(resourcePath("no-such-resource", "png"), "");
}

TEST(Resources, WorkingDirectoryIsNeverSearched) {
  const fs::path decoy = fs::temp_directory_path() / "resources-cwd";
  fs::remove_all(decoy);
  writeText(decoy / "lumadermix-resources" / "only-in-cwd.txt", "wrong");
  writeText(decoy / "lumadermix-resources" / "Quicksand-Regular.ttf", "wrong");
  writeText(decoy / "lib" / "lumadermix-resources" / "only-in-cwd.txt", "wrong");
  {
    WorkingDirectory restore;
    fs::current_path(decoy);
    EXPECT_TRUE(loadResource("only-in-cwd", "txt").empty());
    EXPECT_EQ(loadResource("Quicksand-Regular", "ttf"), readBytes(kFont));
  }
  fs::remove_all(decoy);
}

TEST(Resources, FolderBesideTheModuleComesFirstAndEmptyFilesAreEmpty) {
  // Unique names: other test programs in this folder look here first as well.
  const fs::path beside = exeDir() / "lumadermix-resources";
  const std::string probe = "probe-" + std::to_string(getpid());
  writeText(beside / (probe + ".bin"), "beside the module");
  writeText(exeDir() / ".." / "lib" / "lumadermix-resources" / (probe + ".bin"), "one level up");
  writeText(beside / (probe + ".empty"), "");

  const std::vector<unsigned char> got = loadResource(probe.c_str(), "bin");
  EXPECT_EQ(std::string(got.begin(), got.end()), "beside the module");

  EXPECT_TRUE(loadResource(probe.c_str(), "empty").empty());
  unsigned char* data = nullptr;
  unsigned long size = 99;
  loadResource(probe.c_str(), "empty", data, size);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  delete[] data;

  fs::remove(beside / (probe + ".bin"));
  fs::remove(beside / (probe + ".empty"));
  fs::remove(exeDir() / ".." / "lib" / "lumadermix-resources" / (probe + ".bin"));
  std::error_code ec;
  fs::remove(beside, ec);  // only when no other test left something there
}

TEST(Checksums, Sha256MatchesTheStandardVectors) {
  const struct {
    std::string text;
    const char* sum;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha256Hex(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()), c.sum) << c.text;
}

// A network file with one changed byte still loads and runs; the list made at build time is
// what tells it apart.
TEST(Checksums, AListedResourceMustMatchItsSum) {
  const fs::path beside = exeDir() / "lumadermix-resources";
  const std::string probe = "checksum-" + std::to_string(getpid());
  const std::string content = "network weights";
  writeText(beside / (probe + ".cnn"), content);
  const std::vector<unsigned char> bytes(content.begin(), content.end());
  writeText(beside / kChecksumListName, sha256Hex(bytes.data(), bytes.size()) + "  " + probe + ".cnn\n");

  EXPECT_TRUE(resourceMatchesChecksum(probe.c_str(), "cnn", bytes));
  std::vector<unsigned char> flipped = bytes;
  flipped[3] ^= 0x40;
  EXPECT_FALSE(resourceMatchesChecksum(probe.c_str(), "cnn", flipped));
  fs::remove(beside / kChecksumListName);
  EXPECT_TRUE(resourceMatchesChecksum(probe.c_str(), "cnn", flipped));  // no list: nothing to compare with

  fs::remove(beside / (probe + ".cnn"));
  std::error_code ec;
  fs::remove(beside, ec);
}

}  // namespace
