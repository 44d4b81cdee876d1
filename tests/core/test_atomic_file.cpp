// The atomic file writer: whole files or nothing, links never followed, dead writers'
// temporary files cleaned up, concurrent writers leaving one whole file.
#include "atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A fresh folder under TMPDIR, removed with everything in it at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "atomic.XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

bool write(const fs::path& path, const std::string& text, std::string& error) {
  return writeFileAtomically(path.string(), text.data(), text.size(), error);
}

// A process id that no longer runs.
pid_t deadProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  return child;
}

}  // namespace

// Whatever stood at the target (nothing, a file, a link) ends as a regular file holding exactly
// the pieces written; a replaced file keeps its permissions, a link's target is left alone.
TEST(WriteFileAtomically, ReplacesTheTargetWithTheWholeContent) {
  const struct {
    const char* name;
    std::string target;
    void (*plant)(const Folder&, const fs::path&);
    mode_t mode;  // expected permissions; 0: 0666 less the umask
  } cases[] = {
      {"new file", "out.bin", [](const Folder&, const fs::path&) {}, 0},
      {"existing file", "out.bin",
       [](const Folder&, const fs::path& target) {
         writeText(target, std::string(5000, 'o'));
         fs::permissions(target, fs::perms(0640));
       },
       0640},
      {"link at the target", "out.bin",
       [](const Folder& folder, const fs::path& target) {
         writeText(folder / "victim", "victim");
         fs::create_symlink(folder / "victim", target);
       },
       0},
      {"name near the system's limit", std::string(250, 'n'), [](const Folder&, const fs::path&) {}, 0},
  };
  const mode_t umask = ::umask(022);
  ::umask(umask);
  const std::string head = "head:", body(100000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path target = folder / c.target;
    c.plant(folder, target);
    std::string error;
    ASSERT_TRUE(writeFileAtomically(target.string(), {{head.data(), head.size()}, {body.data(), body.size()}}, error))
        << error;
    EXPECT_TRUE(S_ISREG(modeOf(target)));
    EXPECT_EQ(readText(target), head + body);
    EXPECT_EQ(modeOf(target) & 07777, c.mode ? c.mode : 0666 & ~umask);
    if (fs::exists(folder / "victim")) {
      EXPECT_EQ(readText(folder / "victim"), "victim");
    }
    for (const std::string& name : folder.entries()) EXPECT_TRUE(name == c.target || name == "victim") << name;
  }
}

// A failed write leaves the old file as it was, no temporary file behind, and says why.
TEST(WriteFileAtomically, FailedWritesKeepTheOldFile) {
  const struct {
    const char* name;
    const char* target;  // inside the test folder, or absolute
    const char* message;
    int error;
    rlim_t fileSizeLimit;  // 0: none; else a "full disk" at this many bytes
  } cases[] = {
      {"folder missing", "no/such/out.bin", "Cannot create a file in ", ENOENT, 0},
      {"folder takes no files", "/proc/out.bin", "Cannot create a file in /proc: ", ENOENT, 0},
      {"read-only folder", "locked/out.bin", "Cannot create a file in ", EACCES, 0},
      {"target is a folder", "sub", "Cannot write ", EISDIR, 0},
      {"disk full", "out.bin", "Cannot write ", EFBIG, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == EACCES && geteuid() == 0) continue;  // root writes anyway
    Folder folder;
    writeText(folder / "out.bin", "previous");
    fs::create_directory(folder / "sub");
    fs::create_directory(folder / "locked");
    fs::permissions(folder / "locked", fs::perms(0555));
    const std::vector<std::string> before = folder.entries();
    const fs::path target = c.target[0] == '/' ? fs::path(c.target) : folder / c.target;

    std::string error;
    bool written = true;
    int reason = 0;
    if (c.fileSizeLimit > 0) {
      // RLIMIT_FSIZE makes write() fail as on a full disk; SIGXFSZ would kill the test instead.
      rlimit old{};
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = c.fileSizeLimit;
      const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &small);
      written = write(target, std::string(3 * c.fileSizeLimit, 'x'), error);
      reason = errno;
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldHandler);
    } else {
      written = write(target, "new content", error);
      reason = errno;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, c.error);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(c.error)), std::string::npos) << error;
    EXPECT_EQ(folder.entries(), before);
    EXPECT_EQ(readText(folder / "out.bin"), "previous");
  }
}

// A link planted under the name the writer is about to use is skipped, not written through.
TEST(WriteFileAtomically, NeverWritesThroughALinkAtTheTemporaryName) {
  Folder folder;
  writeText(folder / "victim", "victim");
  // Learn the writer's next serial from the name of the temporary file it makes.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.path.c_str(), IN_CREATE), 0);
  std::string error;
  ASSERT_TRUE(write(folder / "out.bin", "first", error)) << error;
  alignas(inotify_event) char events[4096];
  const ssize_t length = ::read(watch, events, sizeof events);
  ::close(watch);
  ASSERT_GT(length, 0);
  const std::string used = reinterpret_cast<const inotify_event*>(events)->name;
  const std::string prefix = ".out.bin.tmp-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(used.rfind(prefix, 0), 0u) << used;
  const unsigned serial = unsigned(std::stoul(used.substr(prefix.size())));

  for (unsigned next = serial + 1; next <= serial + 10; ++next)
    fs::create_symlink(folder / "victim", folder / (prefix + std::to_string(next)));
  ASSERT_TRUE(write(folder / "out.bin", "second", error)) << error;
  EXPECT_EQ(readText(folder / "out.bin"), "second");
  EXPECT_EQ(readText(folder / "victim"), "victim");
  EXPECT_EQ(folder.entries().size(), 12u);  // out.bin, victim and the ten links
}

// A writer killed between writing and renaming leaves its hidden temporary file; a later write
// into that folder removes it once it is an hour old and unlocked, but never a live writer's
// file, another name's or a link. A writer in another PID namespace has an id that looks dead
// from here: its file is kept while fresh or locked.
TEST(WriteFileAtomically, RemovesTemporaryFilesOfDeadWritersOnly) {
  const std::string dead = std::to_string(deadProcess()), live = std::to_string(getppid());
  Folder folder;
  struct Case {
    std::string name;
    int ageSeconds;
    bool locked, removed;
  };
  const std::vector<Case> cases = {
      {".a.png.tmp-" + dead + "-0", 7200, false, true},  {".Lumadermix.plist.tmp-" + dead + "-17", 3700, false, true},
      {".b.png.tmp-" + dead + "-0", 60, false, false},   // fresh: maybe a writer in a container
      {".c.png.tmp-" + dead + "-0", 7200, true, false},  // locked by its (slow) writer
      {".a.png.tmp-" + live + "-0", 7200, false, false}, {"a.png.tmp-" + dead + "-0", 7200, false, false},
      {".a.png.tmp-" + dead + "-x", 7200, false, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    writeText(folder / c.name, "x");
    const timespec when[2] = {{::time(nullptr) - c.ageSeconds, 0}, {::time(nullptr) - c.ageSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / c.name).c_str(), when, 0), 0);
    if (!c.locked) continue;
    locks.push_back(::open((folder / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  const std::string link = ".link.tmp-" + dead + "-1";
  writeText(folder / "victim", "v");
  fs::create_symlink(folder / "victim", folder / link);

  std::string error;
  ASSERT_TRUE(write(folder / "out.bin", "new", error)) << error;
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / link)));
  EXPECT_EQ(readText(folder / "victim"), "v");
  for (int fd : locks) ::close(fd);
}

// Threads and processes replacing one file at once: a reader only ever sees one writer's whole
// content, and when they are done the file is one whole content and no temporary file is left.
TEST(WriteFileAtomically, ConcurrentWritersLeaveOneWholeFile) {
  Folder folder;
  const fs::path target = folder / "shared.bin";
  constexpr size_t kSize = 64 * 1024;
  constexpr int kWrites = 15;
  auto content = [](char id) { return std::string(kSize, id); };
  auto isWhole = [&](const std::string& text) {
    return text.size() == kSize && text.find_first_not_of(text[0]) == std::string::npos;
  };
  std::string error;
  ASSERT_TRUE(write(target, content('0'), error)) << error;

  std::vector<pid_t> children;
  for (char id : {'p', 'q'}) {
    const pid_t child = fork();
    if (child == 0) {
      std::string error;
      for (int i = 0; i < kWrites; ++i)
        if (!write(target, content(id), error)) _exit(1);
      _exit(0);
    }
    children.push_back(child);
  }
  std::atomic<bool> failed{false}, done{false};
  std::vector<std::thread> threads;
  for (char id : {'a', 'b', 'c'})
    threads.emplace_back([&, id] {
      std::string error;
      for (int i = 0; i < kWrites; ++i)
        if (!write(target, content(id), error)) failed = true;
    });
  int torn = 0;
  std::thread reader([&] {
    while (!done)
      if (!isWhole(readText(target))) ++torn;
  });
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(isWhole(readText(target)));
  EXPECT_EQ(folder.entries(), std::vector<std::string>{"shared.bin"});
}
