/*
 * Writes a file by creating a hidden, uniquely named temporary file beside the destination. It
 * writes all the bytes, copies the mode of any existing regular file and flushes to disk. Then it
 * renames the temporary over the destination and syncs the folder. Any failure before the rename
 * unlinks the temporary and fills errorText from errno.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace imageio {
namespace {

std::string reason() { return std::strerror(errno); }

// ".<name>.tmp-<pid>-<n>" beside the destination: same file system, so the rename is atomic,
// and hidden so a half-written file never looks like a result.
std::string temporaryNameFor(const std::filesystem::path& destination) {
  // The process id separates processes; the atomic counter separates calls within this process,
  // even across threads.
  static std::atomic<unsigned> counter{0};
  const std::string name = "." + destination.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
  return (destination.parent_path() / name).string();
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    // A write interrupted by a signal is retried with the same bytes.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so EIO gives the error message a reason.
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= size_t(written);
  }
  return true;
}

// The rename is only durable once the folder entry is on disk too; a failure here loses nothing.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const uint8_t* data, size_t size, std::string& errorText) {
  const std::filesystem::path destination(path);
  struct stat existing {};
  // Only a regular file's mode is copied later; otherwise the new file keeps 0666 less the umask.
  const bool replacing = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::string temporary;
  int fd = -1;
  // O_EXCL fails on a name left over from an earlier run, so up to 100 fresh names are tried; any
  // error other than EEXIST stops at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryNameFor(destination);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const std::string folder = destination.has_parent_path() ? destination.parent_path().string() : ".";
    errorText = "Cannot create a file in " + folder + ": " + reason();
    return false;
  }

  bool ok = writeAll(fd, data, size) && (!replacing || ::fchmod(fd, existing.st_mode & 07777) == 0) &&
            ::fsync(fd) == 0;
  // Saved before close can change errno, so the message reports the first step that failed.
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = savedErrno;
    errorText = "Cannot write " + path + ": " + reason();
    return false;
  }
  // A bare file name has an empty parent, which syncFolder treats as ".".
  syncFolder(destination.parent_path());
  return true;
}

}  // namespace imageio
