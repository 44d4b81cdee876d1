// Property-list files of the settings store.
//
// Sections: problem reports · parsing and reading · locking · atomic replacement · editing
#include "plist_file.h"
#include "diagnostics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <vector>

#include "atomic_file.h"

namespace plistfile {
namespace {

namespace fs = std::filesystem;

// A settings file is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxFileBytes = 64u << 20;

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
    result.dict = static_cast<size_t>(st.st_size) > kMaxFileBytes ? nullptr : parseDictionary(bytes.data(), bytes.size());
    result.state = result.dict ? ReadState::Read : ReadState::Damaged;
  }
  ::close(fd);
  return result;
}

// Process-wide mutex (threads) plus flock on a lock file beside the settings file
// (processes). The lock file is never removed, so every process locks the same inode.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : guard_(processMutex()) {
    const std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);  // another user's lock file
    if (fd_ < 0) return;  // no lock file possible: the write that follows fails and says why
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  static std::mutex& processMutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> guard_;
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
  reportProblem("the settings file '" + path + "' is damaged and is replaced; the damaged file is kept as '" +
                aside + "'");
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
  plist_t root = nullptr;
  plist_from_xml(bytes, static_cast<uint32_t>(size), &root);
  Dict dict(root);
  if (!dict || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  return dict;
}

FileContent readDictionaryFile(const std::string& path) {
  ReadResult r = readFile(path);
  FileContent content;
  content.state = r.state == ReadState::Read ? State::Read : r.state == ReadState::Missing ? State::Missing : State::Damaged;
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
    default:
      return "";
  }
}

// ---- editing --------------------------------------------------------------------------------

bool editDictionaryFile(const std::string& path, Folder folder, const Editor& edit) {
  if (folder == Folder::Create && !ensureFolder(path)) return false;
  FileLock lock(path);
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
