// Property-list files of the settings store.
//
// Sections: problem reports · parsing and reading · locking · atomic replacement · editing
#include "plist_file.h"
#include "diagnostics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file.h"

namespace plistfile {
namespace {

namespace fs = std::filesystem;

// A settings file is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxFileBytes = 64u << 20;

// Ours nest three elements deep (plist, dict, value); the parser recurses once per level, so a
// file nested thousands deep would exhaust the stack, and a few thousand would be written back
// indented to megabytes.
constexpr int kMaxNesting = 64;

// Stands in for an errno when the path is something other than a file (a FIFO, a device).
constexpr int kNotRegularFile = -1;

std::string errnoText(int error) { return error == kNotRegularFile ? "not a regular file" : std::strerror(error); }

enum class ReadState { Missing, Unreadable, Damaged, Read };

struct ReadResult {
  ReadState state = ReadState::Missing;
  Dict dict;
  int error = 0;
};

bool readAll(int fd, std::vector<char>& bytes) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) return true;  // judged by size below
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

ReadResult readFile(const std::string& path) {
  ReadResult result;
  // Non-blocking, so a FIFO put in place of the file is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    result.state = (errno == ENOENT || errno == ENOTDIR) ? ReadState::Missing : ReadState::Unreadable;
    return result;
  }
  struct stat st {};
  std::vector<char> bytes;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : kNotRegularFile;
    result.state = ReadState::Unreadable;
  } else if (!readAll(fd, bytes)) {
    result.error = errno;
    result.state = ReadState::Unreadable;
  } else {
    result.dict =
        static_cast<size_t>(st.st_size) > kMaxFileBytes ? nullptr : parseDictionary(bytes.data(), bytes.size());
    result.state = result.dict ? ReadState::Read : ReadState::Damaged;
  }
  ::close(fd);
  return result;
}

// How long a writer waits for the lock while nobody makes progress, before it gives up and
// says which file is locked: a write takes milliseconds, so a lock held for seconds with the
// file unchanged belongs to a stuck or hostile process. While other writers keep replacing the
// file, the lock is only busy, and the wait goes on. Once one wait ran out, the process waits
// only briefly for later writes until it gets the lock again, so a run that stores several
// settings is not held up once per setting.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockWaitAfterTimeout = std::chrono::milliseconds(100);
std::atomic<bool> lockTimedOut{false};

// What changes whenever a writer replaces the file (by rename: a new inode).
struct FileVersion {
  ino_t inode = 0;
  time_t seconds = 0;
  long nanoseconds = 0;
  bool operator!=(const FileVersion& other) const {
    return inode != other.inode || seconds != other.seconds || nanoseconds != other.nanoseconds;
  }
};

FileVersion versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Process-wide mutex (threads) plus flock on a lock file beside the settings file
// (processes), the flock waited for a bounded time without progress. The lock file is never
// removed, so every process locks the same inode.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : guard_(processMutex()), lockPath_(path + ".lock") {
    fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fd_ = ::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC);  // another user's lock file
    if (fd_ < 0) return;  // no lock file possible: the write that follows fails and says why
    const auto wait = lockTimedOut ? kLockWaitAfterTimeout : kLockWait;
    auto deadline = std::chrono::steady_clock::now() + wait;
    FileVersion seen = versionOf(path);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locking here (some network folders)
      const auto now = std::chrono::steady_clock::now();
      if (const FileVersion current = versionOf(path); current != seen) {
        seen = current;
        deadline = now + wait;
      } else if (now >= deadline) {
        giveUp();
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    lockTimedOut = false;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the wait ran out: the file must then be left alone.
  bool held() const { return !timedOut_; }

 private:
  static std::mutex& processMutex() {
    static std::mutex mutex;
    return mutex;
  }
  void giveUp() {
    timedOut_ = true;
    lockTimedOut = true;
    ::close(fd_);
    fd_ = -1;
    reportProblem("the settings are locked by another process ('" + lockPath_ +
                  "' stays locked); the setting is not saved");
  }
  std::lock_guard<std::mutex> guard_;
  std::string lockPath_;
  bool timedOut_ = false;
  int fd_ = -1;
};

// Readers see the old file or the new one, and a failed write (full disk) leaves the old one intact.
bool replaceAtomically(const std::string& path, const char* bytes, size_t size) {
  std::string why;
  if (writeFileAtomically(path, bytes, size, why)) return true;
  reportProblem("cannot write the settings file '" + path + "': " + errnoText(errno) + "; the setting is not saved");
  return false;
}

bool ensureFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) return true;
  reportProblem("cannot create the settings folder '" + folder.string() + "': " + ec.message() +
                "; settings are not saved");
  return false;
}

// The damaged file is moved aside, not copied: a move needs no disk space, keeps the file whole
// at any size and with its permissions, and replaces a link planted at the aside name instead
// of writing through it. Readers see the missing file as they saw the damaged one (empty), and
// writers wait on the lock. When the move fails the file is left as it is, so nothing is lost.
bool keepDamagedFileAside(const std::string& path) {
  const std::string aside = path + ".damaged";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    reportProblem("the settings file '" + path + "' is damaged and cannot be kept as '" + aside +
                  "': " + errnoText(errno) + "; it is left unchanged and the setting is not saved");
    return false;
  }
  reportProblem("the settings file '" + path + "' is damaged and is replaced; the damaged file is kept as '" + aside +
                "'");
  return true;
}

// Index just past the first occurrence of end at or after from; size when there is none.
size_t pastNext(const char* bytes, size_t size, size_t from, const char* end) {
  const size_t length = std::strlen(end);
  for (size_t i = from; i + length <= size; ++i)
    if (std::memcmp(bytes + i, end, length) == 0) return i + length;
  return size;
}

// Whether the elements of the XML text nest at most maxDepth deep. Comments, CDATA, the
// declaration and the doctype count for nothing; quoted attribute values may hold '>'.
bool nestsAtMost(const char* bytes, size_t size, int maxDepth) {
  int depth = 0;
  for (size_t i = 0; i < size;) {
    if (bytes[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest(bytes + i, size - i);
    if (rest.rfind("<!--", 0) == 0) {
      i = pastNext(bytes, size, i + 4, "-->");
      continue;
    }
    if (rest.rfind("<![CDATA[", 0) == 0) {
      i = pastNext(bytes, size, i + 9, "]]>");
      continue;
    }
    if (rest.rfind("<?", 0) == 0) {
      i = pastNext(bytes, size, i + 2, "?>");
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/', declaration = rest.size() > 1 && rest[1] == '!';
    size_t j = i + 1;
    for (char quote = 0; j < size && (quote || bytes[j] != '>'); ++j)
      if (bytes[j] == '"' || bytes[j] == '\'') quote = quote == bytes[j] ? 0 : quote ? quote : bytes[j];
    const bool empty = j > i + 1 && j < size && bytes[j - 1] == '/';
    if (closing)
      --depth;
    else if (!declaration && !empty && ++depth > maxDepth)
      return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// ---- problem reports ------------------------------------------------------------------------

void reportProblem(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> guard(mutex);
  if (!reported.insert(text).second) return;
  // A settings problem concerns whoever runs the program, host or terminal: always on standard error.
  logDiagnostic("Lumadermix settings: " + text);
  std::cerr << "Lumadermix settings: " << text << std::endl;
}

// ---- parsing and reading --------------------------------------------------------------------

Dict parseDictionary(const char* bytes, size_t size) {
  if (!bytes || size == 0 || size > kMaxFileBytes) return nullptr;
  // XML has no NUL characters, and libplist aborts on a text value that holds one.
  if (std::memchr(bytes, 0, size)) return nullptr;
  if (!nestsAtMost(bytes, size, kMaxNesting)) return nullptr;
  plist_t root = nullptr;
  plist_from_xml(bytes, static_cast<uint32_t>(size), &root);
  Dict dict(root);
  if (!dict || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  return dict;
}

FileContent readDictionaryFile(const std::string& path) {
  ReadResult r = readFile(path);
  FileContent content;
  content.state = r.state == ReadState::Read      ? State::Read
                  : r.state == ReadState::Missing ? State::Missing
                                                  : State::Damaged;
  content.dict = std::move(r.dict);
  return content;
}

std::string nodeText(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string value = text ? text : "";
      std::free(text);
      return value;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return std::to_string(static_cast<int64_t>(v));  // negative integers are stored two's complement
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v ? "1" : "0";
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      char text[32];
      std::snprintf(text, sizeof text, "%.15g", v);
      return text;
    }
    default: return "";
  }
}

// ---- editing --------------------------------------------------------------------------------

bool editDictionaryFile(const std::string& path, Folder folder, const Editor& edit) {
  if (folder == Folder::Create && !ensureFolder(path)) return false;
  FileLock lock(path);
  if (!lock.held()) return false;
  ReadResult current = readFile(path);
  if (current.state == ReadState::Missing && folder == Folder::MustExist) return true;
  if (current.state == ReadState::Unreadable) {
    // Writing now would replace entries we could not see.
    reportProblem("cannot read the settings file '" + path + "': " + errnoText(current.error) +
                  "; it is left unchanged");
    return false;
  }
  Dict dict = current.state == ReadState::Read ? std::move(current.dict) : Dict(plist_new_dict());
  if (!edit(dict.get())) return true;
  if (current.state == ReadState::Damaged && !keepDamagedFileAside(path)) return false;

  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  if (!xml) {
    reportProblem("cannot serialise the settings of '" + path + "'; the setting is not saved");
    return false;
  }
  const bool ok = replaceAtomically(path, xml, length);
  plist_to_xml_free(xml);
  return ok;
}

}  // namespace plistfile
