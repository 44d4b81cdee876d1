// Tests of the settings store on real property-list files in a fresh folder per test.
#include "settings.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kEngine = "Lumadermix Skin Mask";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string plistXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// The file's string entries, parsed with libplist directly; false when it is not an XML
// property list with a dictionary root.
bool readEntries(const fs::path& path, std::map<std::string, std::string>& entries) {
  const std::string xml = readText(path);
  if (xml.rfind("<?xml", 0) != 0) return false;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    return false;
  }
  entries.clear();
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root, it, &key, &node);
    if (!node) break;
    char* text = nullptr;
    if (plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &text);
    entries[key] = text ? text : "<not a string>";
    std::free(text);
    std::free(key);
  }
  std::free(it);
  plist_free(root);
  return true;
}

// A property list whose only value is depth arrays, one inside the other.
std::string nested(int depth) {
  std::string arrays;
  for (int i = 0; i < depth; ++i) arrays += "<array>";
  for (int i = 0; i < depth; ++i) arrays += "</array>";
  return plistXml("<key>a</key>" + arrays);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("settings-") + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    useFiles(dir_ / "Lumadermix.plist", dir_ / "defaults.plist");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void useFiles(const fs::path& settings, const fs::path& defaults) {
    settings_ = settings;
    defaults_ = defaults;
    setenv("LUMADERMIX_SETTINGS", settings.c_str(), 1);
    setenv("LUMADERMIX_USER_DEFAULTS", defaults.c_str(), 1);
  }

  std::map<std::string, std::string> entries(const fs::path& path) {
    std::map<std::string, std::string> result;
    EXPECT_TRUE(readEntries(path, result)) << readText(path);
    return result;
  }

  fs::path dir_, settings_, defaults_;
};

// ---- reading, writing, defaults -------------------------------------------------------------

TEST_F(SettingsTest, FirstReadStoresTheDefault) {
  EXPECT_EQ(getFromRegInt(kEngine, "scaleFactor", 100), 100);
  EXPECT_EQ(entries(settings_), (std::map<std::string, std::string>{{kEngine + "_scaleFactor", "100"}}));
  EXPECT_EQ(getFromReg(kEngine, "WIN_MAX", ""), "");
  EXPECT_EQ(entries(settings_).at(kEngine + "_WIN_MAX"), "");
  // A stored value wins over the default from then on.
  EXPECT_EQ(getFromRegInt(kEngine, "scaleFactor", 5), 100);
  // The legacy store is only read: no file appears there.
  EXPECT_FALSE(fs::exists(defaults_));
}

TEST_F(SettingsTest, ValuesRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AILayers_Device", "pthread-Intel(R) Xeon(R)"},
      {"empty", ""},
      {"markup", "<dict> & \"quotes\" 'apostrophes' </plist>"},
      {"unicode", "Grüße ✓ 日本語"},
      {"spaces in key", "  leading and trailing  "},
      {"long", std::string(50000, 'x')},
  };
  for (const auto& [key, value] : cases) EXPECT_TRUE(updatePlist(value, key));
  for (const auto& [key, value] : cases) {
    std::string read = "untouched";
    EXPECT_TRUE(getFromPlist(key, read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  std::string read = "untouched";
  EXPECT_FALSE(getFromPlist("absent", read));
  EXPECT_EQ(read, "untouched");

  setToReg("AIlayers", "logging", "1");
  EXPECT_EQ(getFromReg("AIlayers", "logging", "0"), "1");
  EXPECT_EQ(entries(settings_).at("AIlayers_logging"), "1");
  EXPECT_EQ(getFromReg("AILayers", "logging", "0"), "0");  // prefixes differ by case
}

// Storing the value a key already holds leaves the file as it is: no new file replaces it
// (a second name keeps the first file alive to compare with).
TEST_F(SettingsTest, StoringTheSameValueAgainWritesNothing) {
  setToReg("AILayers", "Device", "pthread-cpu");
  const fs::path kept = dir_ / "kept.plist";
  fs::create_hard_link(settings_, kept);
  setToReg("AILayers", "Device", "pthread-cpu");
  EXPECT_TRUE(fs::equivalent(settings_, kept));
  setToReg("AILayers", "Device", "another");
  EXPECT_FALSE(fs::equivalent(settings_, kept));
  EXPECT_EQ(getFromReg("AILayers", "Device", ""), "another");
}

TEST_F(SettingsTest, IntegerReadsFallBackToTheDefault) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"7", 7},     {"-3", -3},  {" 12 ", 12},        {"+4", 4},
      {"", 42},     {"abc", 42}, {"7x", 42},          {"1.5", 42},
      {"0x10", 42}, {"--1", 42}, {"99999999999", 42}, {"2147483647", 2147483647},
  };
  for (const auto& [text, expected] : cases) {
    setToReg(kEngine, "reluindex", text);
    EXPECT_EQ(getFromRegInt(kEngine, "reluindex", 42), expected) << "stored \"" << text << "\"";
  }
}

TEST_F(SettingsTest, UpdateKeepsEveryOtherEntry) {
  writeText(settings_, plistXml("<key>a</key><string>1</string>"
                                "<key>count</key><integer>12</integer>"
                                "<key>nested</key><dict><key>x</key><string>y</string></dict>"
                                "<key>b</key><string>two</string>"));
  EXPECT_TRUE(updatePlist("new", "c"));
  EXPECT_TRUE(updatePlist("changed", "a"));
  EXPECT_EQ(
      entries(settings_),
      (std::map<std::string, std::string>{
          {"a", "changed"}, {"b", "two"}, {"c", "new"}, {"count", "<not a string>"}, {"nested", "<not a string>"}}));
  std::string value;
  EXPECT_TRUE(getFromPlist("count", value));
  EXPECT_EQ(value, "12");                       // non-text values read as their text
  EXPECT_EQ(getFromRegInt("count", "", 0), 0);  // "count_" is another key
}

// ---- legacy migration -----------------------------------------------------------------------

TEST_F(SettingsTest, LegacyValueMovesIntoTheFile) {
  writeText(defaults_, plistXml("<key>" + kEngine +
                                "DISABLE_GPU</key><string>1</string>"
                                "<key>" +
                                kEngine +
                                "modelrevision</key><integer>3</integer>"
                                "<key>unrelated</key><string>kept</string>"));
  EXPECT_EQ(getFromRegInt(kEngine, "DISABLE_GPU", 0), 1);
  EXPECT_EQ(getFromRegInt(kEngine, "modelrevision", 1), 3);
  EXPECT_EQ(entries(settings_),
            (std::map<std::string, std::string>{{kEngine + "_DISABLE_GPU", "1"}, {kEngine + "_modelrevision", "3"}}));
  EXPECT_EQ(entries(defaults_), (std::map<std::string, std::string>{{"unrelated", "kept"}}));
  EXPECT_EQ(deleteOldSettings(kEngine, "DISABLE_GPU"), "");
}

TEST_F(SettingsTest, LegacyCounterCountsOn) {
  writeText(defaults_, plistXml("<key>" + kEngine + "reluindex</key><string>41</string>"));
  EXPECT_EQ(incrementRegInt(kEngine, "reluindex"), 42);
  EXPECT_EQ(incrementRegInt(kEngine, "reluindex"), 43);
  EXPECT_TRUE(entries(defaults_).empty());
}

TEST_F(SettingsTest, LegacyValueIsRemovedEvenWhenTheFileHasTheSetting) {
  setToReg(kEngine, "onlinemodel", "0");
  writeText(defaults_, plistXml("<key>" + kEngine + "onlinemodel</key><string>1</string>"));
  EXPECT_EQ(getFromRegInt(kEngine, "onlinemodel", 1), 0);
  EXPECT_TRUE(entries(defaults_).empty());
}

// ---- damaged files and unwritable places ----------------------------------------------------

TEST_F(SettingsTest, DamagedFileReadsEmptyAndIsReplacedByTheNextWrite) {
  const std::vector<std::string> damaged = {
      "",
      "not a property list at all",
      plistXml("<key>a</key><string>1</string>").substr(0, 150),  // cut off mid-way
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
      std::string("\0\1\2\3bplist00", 12),
      plistXml("<key>a</key><string>x" + std::string(1, '\0') + "y</string>"),  // libplist would abort on it
      nested(5000),   // libplist reads it, but it would be written back indented to 25 MB
      nested(50000),  // libplist's parser would run out of stack
  };
  for (const std::string& content : damaged) {
    SCOPED_TRACE(::testing::PrintToString(content));
    writeText(settings_, content);
    std::string value = "untouched";
    EXPECT_FALSE(getFromPlist("a", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(getFromReg(kEngine, "faceSize", "1"), "1");
    EXPECT_EQ(entries(settings_), (std::map<std::string, std::string>{{kEngine + "_faceSize", "1"}}));
    if (!content.empty()) {
      EXPECT_EQ(readText(settings_.string() + ".damaged"), content);
    }
    fs::remove(settings_);
  }
}

// The damaged file is moved aside whole, whatever its size; a link planted at the aside name is
// replaced, not written through; and when the file cannot be kept, it is not replaced either.
TEST_F(SettingsTest, DamagedFileIsKeptAsideWholeOrLeftInPlace) {
  struct Case {
    const char* name;
    off_t size;  // the damaged file is "garbage" followed by zeros up to this size
    std::function<void(const fs::path& aside)> plant;
    bool saved;
  };
  const fs::path victim = dir_ / "victim";
  const std::vector<Case> cases = {
      {"link at the aside name", 100, [&](const fs::path& aside) { fs::create_symlink(victim, aside); }, true},
      {"larger than a settings file is read", off_t(65) << 20, [](const fs::path&) {}, true},
      {"folder at the aside name", 100,
       [](const fs::path& aside) {
         fs::create_directory(aside);
         writeText(aside / "kept", "x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path aside = settings_.string() + ".damaged";
    fs::remove_all(aside);
    writeText(victim, "victim");
    writeText(settings_, "garbage");
    ASSERT_EQ(::truncate(settings_.c_str(), c.size), 0);  // sparse: no disk space for the large one
    ASSERT_EQ(::chmod(settings_.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(settings_.c_str(), &before), 0);
    c.plant(aside);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(updatePlist("1", "x"), c.saved);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(readText(victim), "victim");
    const fs::path kept = c.saved ? aside : settings_;
    struct stat after {};
    ASSERT_EQ(::lstat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, so its content and mode are kept
    EXPECT_EQ(after.st_size, c.size);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    if (c.saved) {
      EXPECT_EQ(entries(settings_), (std::map<std::string, std::string>{{"x", "1"}}));
    } else {
      EXPECT_EQ(readText(aside / "kept"), "x");
      EXPECT_NE(err.find("cannot be kept as '" + aside.string() + "': Is a directory"), std::string::npos) << err;
    }
  }
}

TEST_F(SettingsTest, UnwritableFolderGivesAMessageAndTheDefault) {
  struct Case {
    fs::path file;
    const char* message;
  };
  writeText(dir_ / "plain-file", "x");
  const std::vector<Case> cases = {
      {dir_ / "plain-file" / "sub" / "Lumadermix.plist", "cannot create the settings folder"},
      {"/proc/lumadermix-settings.plist",
       "cannot write the settings file"},  // /proc takes no new files, not even from root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    useFiles(c.file, defaults_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getFromRegInt(kEngine, "ailayersFlags", 2), 2);
    EXPECT_FALSE(updatePlist("1", "x"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(c.file.parent_path().string()), std::string::npos) << err;
  }
}

// A FIFO in place of the file used to block the first read forever.
// Only elements count towards the nesting: markup inside comments and CDATA is text.
TEST_F(SettingsTest, NestingIsCountedInElementsOnly) {
  std::string markup;
  for (int i = 0; i < 200; ++i) markup += "<array>";
  writeText(settings_, plistXml("<!-- " + markup + " --><key>a</key><string><![CDATA[" + markup +
                                "]]></string><key>b</key><array><dict/><string a='>'>x</string></array>"));
  std::string value;
  EXPECT_TRUE(getFromPlist("a", value));
  EXPECT_EQ(value, markup);
}

// Another process holding the lock (stuck, or on purpose) makes writes give up after a bounded
// wait, naming the lock file, and leave the file as it was.
TEST_F(SettingsTest, AHeldLockIsWaitedForABoundedTimeThenNamed) {
  setToReg(kEngine, "kept", "1");
  const std::string before = readText(settings_);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((settings_.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(30);  // released by being killed, or by exiting at the latest
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(updatePlist("2", kEngine + "_kept"));
  EXPECT_EQ(incrementRegInt(kEngine, "reluindex"), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]), ::close(ready[1]);
  EXPECT_NE(err.find("locked by another process ('" + settings_.string() + ".lock'"), std::string::npos) << err;
  EXPECT_EQ(readText(settings_), before);
  EXPECT_TRUE(updatePlist("3", kEngine + "_kept")) << "the lock is free again";
}

TEST_F(SettingsTest, AFileThatIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(settings_.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getFromRegInt(kEngine, "ailayersFlags", 2), 2);
  EXPECT_FALSE(updatePlist("1", "x"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

// ---- concurrent writers ---------------------------------------------------------------------

constexpr int kKeysPerWriter = 25;

void writeKeys(const std::string& writer) {
  for (int i = 0; i < kKeysPerWriter; ++i)
    setToReg(writer, "key" + std::to_string(i), writer + "-" + std::to_string(i));
}

void expectAllKeys(const std::map<std::string, std::string>& entries, const std::vector<std::string>& writers) {
  EXPECT_EQ(entries.size(), writers.size() * kKeysPerWriter);
  for (const std::string& writer : writers)
    for (int i = 0; i < kKeysPerWriter; ++i) {
      const auto it = entries.find(writer + "_key" + std::to_string(i));
      ASSERT_NE(it, entries.end()) << writer << " key " << i << " was lost";
      EXPECT_EQ(it->second, writer + "-" + std::to_string(i));
    }
}

TEST_F(SettingsTest, ThreadsWritingDifferentKeysLoseNothing) {
  std::vector<std::string> writers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) writers.push_back("thread" + std::to_string(t));
  for (const std::string& w : writers) threads.emplace_back(writeKeys, w);
  for (std::thread& t : threads) t.join();
  expectAllKeys(entries(settings_), writers);
}

TEST_F(SettingsTest, ProcessesWritingDifferentKeysLoseNothing) {
  std::vector<std::string> writers;
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    writers.push_back("process" + std::to_string(p));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writeKeys(writers.back());
      _exit(0);
    }
    children.push_back(pid);
  }
  writers.push_back("parent");
  writeKeys("parent");
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectAllKeys(entries(settings_), writers);
}

// A counter read at the start and written at the end loses the increments of runs in between.
TEST_F(SettingsTest, CountersIncrementedFromProcessesAndThreadsLoseNothing) {
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 20; ++i) incrementRegInt("AILayers", "tilessplit");
      _exit(0);
    }
    children.push_back(pid);
  }
  std::thread helper([] {
    for (int i = 0; i < 20; ++i) incrementRegInt("AILayers", "tilessplit");
  });
  for (int i = 0; i < 20; ++i) incrementRegInt("AILayers", "tilessplit");
  setToReg("AILayers", "other", "kept");  // an edit made meanwhile survives
  helper.join();
  for (pid_t pid : children) ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(getFromRegInt("AILayers", "tilessplit", -1), 100);
  EXPECT_EQ(getFromReg("AILayers", "other", ""), "kept");
}

TEST_F(SettingsTest, ReadersNeverSeeAPartialFile) {
  // Large values make every write take long enough for a reader to land inside it.
  updatePlist("start", "big");
  std::atomic<bool> done{false};
  std::atomic<int> partial{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::map<std::string, std::string> seen;
      if (!readEntries(settings_, seen) || seen.count("big") == 0) ++partial;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) updatePlist(std::string(400000, static_cast<char>('a' + i % 26)), "big");
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // Only the file and its lock file are left: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Lumadermix.plist", "Lumadermix.plist.lock"}));
}

}  // namespace
