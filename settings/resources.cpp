// Locating and reading the shipped resource files.
//
// The folder lies beside the engine module (build/lib/libLumadermixSkinMask.so next to
// build/lib/lumadermix-resources/). Programs and tests link the libraries statically, so
// for them the module is the executable in build/bin/ or build/tests/: they find the
// folder one step up, in ../lib/lumadermix-resources/.
#include "resources.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "sha256.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "lumadermix-resources";

// Its address tells the dynamic loader which module we are in.
void moduleProbe() {}

std::string executablePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string locateModuleDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&moduleProbe), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
    return "";
  // The main program's link map has an empty name (dli_fname would be argv[0], which may be
  // relative to a working directory that has changed since).
  const std::string file = (map && map->l_name && map->l_name[0]) ? map->l_name : executablePath();
  if (file.empty()) return "";
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  return ec ? std::string() : absolute.lexically_normal().parent_path().string();
}

const std::string& cachedModuleDirectory() {
  static const std::string dir = locateModuleDirectory();
  return dir;
}

// Resolved while the module loads, before the program can change its working directory
// (a module opened with a relative path has a relative loader name).
const bool moduleDirectoryResolvedAtLoad = !cachedModuleDirectory().empty();

bool readWholeFile(const fs::path& path, std::vector<unsigned char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    bytes.clear();
    return false;
  }
  return !in.bad();
}

}  // namespace

std::string moduleDirectory() {
  (void)moduleDirectoryResolvedAtLoad;
  return cachedModuleDirectory();
}

std::string resourcePath(const char* name, const char* type) {
  const std::string dir = moduleDirectory();
  if (dir.empty() || !name || !type) return "";
  const std::string file = std::string(name) + "." + type;
  for (const fs::path& folder : {fs::path(dir) / kFolderName, fs::path(dir) / ".." / "lib" / kFolderName}) {
    std::error_code ec;
    const fs::path candidate = folder / file;
    if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
  }
  return "";
}

std::vector<unsigned char> loadResource(const char* name, const char* type) {
  std::vector<unsigned char> bytes;
  const std::string path = resourcePath(name, type);
  if (path.empty() || !readWholeFile(path, bytes)) return {};
  return bytes;
}

void loadResource(const char* name, const char* type, unsigned char*& data, unsigned long& size) {
  const std::string path = resourcePath(name, type);
  std::vector<unsigned char> bytes;
  if (path.empty() || !readWholeFile(path, bytes)) return;
  unsigned char* copy = new (std::nothrow) unsigned char[bytes.size()];
  if (!copy) return;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  data = copy;
  size = static_cast<unsigned long>(bytes.size());
}

bool resourceMatchesChecksum(const char* name, const char* type, const std::vector<unsigned char>& bytes) {
  const std::string path = resourcePath(name, type);
  if (path.empty()) return true;
  std::ifstream list(fs::path(path).parent_path() / kChecksumListName);
  const std::string file = fs::path(path).filename().string();
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string sum, listed;
    if (!(fields >> sum >> listed)) continue;
    if (!listed.empty() && listed[0] == '*') listed.erase(0, 1);  // sha256sum's binary-mode mark
    if (listed == file) return sum == sha256Hex(bytes.data(), bytes.size());
  }
  return true;
}
