/*
 * Finds the per-user cache folder and reads files from it. privateCacheFolder takes the root from
 * XDG_CACHE_HOME or the home folder, creates its parents with 0755, then creates or checks the
 * final folder with 0700. privateCachePath builds on it. readOwnFile checks type, owner and size
 * on the already open descriptor, so the file checked is the file read.
 */
#include "private_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string homeFolder() {
  // HOME counts only when it is absolute; otherwise the password database gives the folder.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

std::string cacheRoot() {
  // Relative values are invalid by the XDG rules and would depend on the working directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  const std::string home = homeFolder();
  return home.empty() ? "" : home + "/.cache";
}

// mkdir -p of the parents with the usual permissions; the last step is ours to check.
void makeParents(const std::string& folder) {
  // The search starts at index 1 so a leading slash makes no empty prefix: "/home/u/.cache"
  // creates "/home", "/home/u", then the whole path. mkdir failures are ignored, since most
  // parents already exist.
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
    ::mkdir(folder.substr(0, slash).c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
}

bool isOurPrivateFolder(const std::string& folder) {
  // EEXIST is accepted because the lstat below decides whether the existing entry is usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string privateCacheFolder() {
  const std::string root = cacheRoot();
  if (root.empty()) return "";
  makeParents(root);
  const std::string folder = root + "/lumadermix";
  return isOurPrivateFolder(folder) ? folder : "";
}

std::string privateCachePath(const std::string& fileName) {
  const std::string folder = privateCacheFolder();
  return folder.empty() ? "" : folder + "/" + fileName;
}

bool readOwnFile(const std::string& path, std::vector<unsigned char>& bytes, size_t maxBytes) {
  bytes.clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW makes the open of a
  // link fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size >= 0 &&
            size_t(st.st_size) <= maxBytes;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 before the expected size means the file shrank, which counts as failure.
      ok = n > 0;
      if (ok) done += size_t(n);
    }
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
