#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr char kTag[] = ".tmp-";

// Room left for ".", the tag, a process id and a serial within the system's 255-byte names.
constexpr size_t kLongestKeptName = 200;

// ".<name>.tmp-<pid>-<n>" beside the destination: same file system, so the rename is atomic,
// and hidden so a half-written file never looks like a result.
std::string temporaryNameFor(const std::filesystem::path& destination) {
  static std::atomic<unsigned> counter{0};
  const std::string name = destination.filename().string().substr(0, kLongestKeptName);
  return (destination.parent_path() / ("." + name + kTag + std::to_string(getpid()) + "-" + std::to_string(counter++)))
      .string();
}

// The writer's process id from a name made by temporaryNameFor; 0 when the name is not one.
pid_t writerOf(const std::string& name) {
  const size_t tag = name.rfind(kTag);
  if (name.size() < 2 || name[0] != '.' || tag == std::string::npos) return 0;
  unsigned long pid = 0, serial = 0;
  char trailing = 0;
  if (std::sscanf(name.c_str() + tag, ".tmp-%lu-%lu%c", &pid, &serial, &trailing) != 2) return 0;
  return pid <= 4194304ul ? pid_t(pid) : 0;  // the kernel's largest process id
}

bool processIsGone(pid_t pid) { return pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process id names a process only in its own PID namespace: a writer in a container that
// shares the folder looks dead from here. So a temporary file also has to be left untouched
// for an hour, and not be locked: every writer holds a lock on its file until it is renamed,
// and the kernel drops that lock when the writer dies, whichever namespace it ran in.
constexpr time_t kStaleAfterSeconds = 3600;

bool isLocked(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // cannot look: leave it
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// Removes our own temporary files whose writer died before renaming them (a killed process
// leaves them forever otherwise). Other users' files and live writers' files stay.
void removeStaleTemporaries(const std::filesystem::path& folder) {
  const int savedErrno = errno;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const int dirFd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t writer = writerOf(entry->d_name);
    if (writer <= 0 || !processIsGone(writer)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || now - st.st_mtime < kStaleAfterSeconds) continue;
    if (!isLocked(dirFd, entry->d_name)) ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
  errno = savedErrno;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= size_t(written);
  }
  return true;
}

bool writePieces(int fd, const std::vector<FileBytes>& pieces) {
  for (const FileBytes& piece : pieces)
    if (!writeAll(fd, static_cast<const uint8_t*>(piece.data), piece.size)) return false;
  return true;
}

// The rename is only durable once the folder entry is on disk too; a failure here loses nothing.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool fail(std::string& errorText, const std::string& text, int error) {
  errorText = text + std::strerror(error);
  errno = error;
  return false;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::vector<FileBytes>& pieces, std::string& errorText) {
  const std::filesystem::path destination(path);
  struct stat existing {};
  const bool replacing = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  removeStaleTemporaries(destination.parent_path());
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryNameFor(destination);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);  // says "being written" to other writers' clean-up
  if (fd < 0) {
    const std::string folder = destination.has_parent_path() ? destination.parent_path().string() : ".";
    return fail(errorText, "Cannot create a file in " + folder + ": ", errno);
  }

  bool ok = writePieces(fd, pieces) && (!replacing || ::fchmod(fd, existing.st_mode & 07777) == 0) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(errorText, "Cannot write " + path + ": ", error);
  }
  syncFolder(destination.parent_path());
  return true;
}
