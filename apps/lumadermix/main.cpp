// lumadermix: masking photographs from the command line, and the start of the standalone
// editor (the program lumadermix-editor).
//
//   lumadermix [PHOTO...]
//   lumadermix [--verbose] mask [OPTIONS] [--] INPUT...
//   lumadermix [--verbose] info [--warm]
//   lumadermix --version | --help
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "NNInference.h"
#include "console.h"
#include "diagnostics.h"
#include "mask_command.h"
#include "photo_creator.h"
#include "private_folder.h"
#include "resources.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

const char* const kVersion = "lumadermix " LM_VERSION "\n";

// Printed on the results stream for --help, or on standard error with exit 2 when the command is
// missing or unknown.
const char* const kUsage =
    "usage: lumadermix [PHOTO...]\n"
    "       lumadermix [--verbose] mask [OPTIONS] [--] INPUT...\n"
    "       lumadermix [--verbose] info [--warm]\n"
    "       lumadermix --version | --help\n"
    "\n"
    "PHOTO opens the editor window (no photo: the start screen).\n"
    "mask  writes each photo with its skin mask as the alpha channel; see lumadermix mask --help.\n"
    "info  prints the OpenCL devices in the order the engine ranks them, the networks and the\n"
    "      files in use; --warm also compiles the networks' kernels into the cache.\n"
    "--verbose  the engine's diagnostic lines go to standard error (else to the log file).\n";

const char* const kMaskUsage =
    "usage: lumadermix mask [-o OUTPUT | --out-dir DIR] [--scale auto|close|half|full]\n"
    "                       [--sensitivity PERCENT] [--skin face|body|all|separate] [--grey]\n"
    "                       [--edges photo|smooth] [--settings JSON] [--timings] [--] INPUT...\n"
    "\n"
    "Writes each photo with its skin mask as the alpha channel (PNG or TIFF, profile and metadata\n"
    "kept), or with --grey the mask alone as a grey image. Default output:\n"
    "INPUT_FOLDER/Retouched/NAME_retouched.EXT (.png for inputs that cannot hold alpha).\n"
    "  -o OUTPUT          the output file (one input only)\n"
    "  --out-dir DIR      the folder for the outputs\n"
    "  --scale S          portrait scale; auto estimates it from the face size (default)\n"
    "  --sensitivity P    mask opacity in percent, 0..200 (default 100)\n"
    "  --skin T           which skin: face, body, all (default) or separate\n"
    "  --grey             write the mask alone as a one-channel grey image\n"
    "  --edges E          photo: the mask's edges follow the photo's own edges (default);\n"
    "                     smooth: the network's answer enlarged smoothly\n"
    "  --settings JSON    the engine's settings object, e.g. {\"Alpha1\":0.8,\"Scale\":0,\"SkinType\":2}\n"
    "  --timings          print how long start-up and each step of each photo took (standard error)\n"
    "  --                 every later argument is an input file\n"
    "Exit codes: 0 all written, 1 a file failed, 2 bad options, 3 networks not loaded.\n";

const char* const kInfoUsage =
    "usage: lumadermix info [--warm]\n"
    "\n"
    "Prints the settings file, the resource and cache folders, every OpenCL device in the order\n"
    "the engine ranks them with its memory, the device in use and the networks.\n"
    "  --warm   also runs the networks once so that their compiled kernels are cached and the\n"
    "           first photo does not wait for the compiler.\n";

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// True for no arguments or arguments that name files rather than a command.
bool looksLikePhotoPaths(const std::vector<std::string>& args) {
  // The test looks only at the first argument: "photo.jpg" or "./IMG1" opens the editor, while
  // "mask", "info", "--help" or a bare "IMG1" with no dot or slash is taken as a command, so the
  // last ends as an unknown command.
  if (args.empty()) return true;
  const std::string& first = args[0];
  return first.find('.') != std::string::npos || first.find('/') != std::string::npos;
}

// The editor is the program lumadermix-editor beside this one, given the same arguments;
// returns only when it cannot be started.
int runEditor(char** argv) {
  // If /proc/self/exe cannot be read, ec is set, the path is just "lumadermix-editor" and execv is
  // skipped, so the message reports ec rather than errno.
  std::error_code ec;
  const fs::path editor = fs::read_symlink("/proc/self/exe", ec).parent_path() / "lumadermix-editor";
  const std::string path = editor.string();
  // argv still ends with main's null entry, so execv gets the same arguments with only the program
  // path replaced.
  argv[0] = const_cast<char*>(path.c_str());
  // execv returns only on failure, leaving errno for the message below.
  if (!ec) ::execv(path.c_str(), argv);
  std::fprintf(stderr, "lumadermix: cannot start the editor %s: %s\n", path.c_str(),
               ec ? ec.message().c_str() : std::strerror(errno));
  return 1;
}

void listDevices() {
  NNInference probe;
  std::vector<DEVICES> devices;
  // The list is built with the platform-skip setting from the settings file, and the stored
  // "ailayersFlags" value is compared below as an index into this list.
  probe.getOpenCLDeviceList(devices, getFromRegInt("AIlayers", "OpenCLPlatformSkip", 0));
  const int inUse = getFromRegInt("Lumadermix Skin Mask", "ailayersFlags", 0);
  std::fprintf(results(), "OpenCL devices (%zu), best first:\n", devices.size());
  for (size_t i = 0; i < devices.size(); ++i)
    std::fprintf(results(), "  %zu: %s - %s, %d MB%s\n", i, devices[i].platformName, devices[i].deviceName,
                 devices[i].memoryMB, int(i) == inUse ? "  (in use)" : "");
  // An index outside the list, e.g. 2 with two devices (0 and 1), marks no line, so it is reported
  // separately.
  if (inUse < 0 || inUse >= int(devices.size()))
    std::fprintf(results(), "Device in use: %d (setting \"ailayersFlags\"), not present: the first is used\n", inUse);
}

int runInfo(const std::vector<std::string>& args) {
  bool warm = false;
  // Help anywhere wins and exits 0; any argument other than --warm exits 2; repeating --warm
  // changes nothing.
  for (const std::string& arg : args) {
    if (isHelp(arg)) return std::fputs(kInfoUsage, results()), 0;
    if (arg != "--warm") {
      std::fprintf(stderr, "lumadermix info: unknown option \"%s\"\n\n%s", arg.c_str(), kInfoUsage);
      return 2;
    }
    warm = true;
  }
  std::fprintf(results(), "Settings file: %s\n", settingsFilePath().c_str());
  // The resource folder is derived from where the segmentation network file is found; an empty
  // path means it was not found.
  const std::string network = resourcePath("segmentationSkin_3classes", "cnn");
  std::fprintf(results(), "Resource folder: %s\n",
               network.empty() ? "(not found: reinstall the program)" : fs::path(network).parent_path().c_str());
  const std::string cache = privateCacheFolder();
  std::fprintf(results(), "Cache folder: %s\n",
               cache.empty() ? "(none usable: kernels are compiled every run)" : cache.c_str());
  listDevices();
  PhotoCreator engine(true);
  engine.diagnostics.keepToasts = true;  // no window: what it reports is printed below
  engine.InitAILayers(OpenCL);
  const bool loaded = engine.LoadModelSystem(OpenCL) && engine.LoadModel(OpenCL, false);
  // Whatever networks the engine holds are listed before the load result is checked, so they are
  // printed even when loading failed.
  for (size_t i = 0; i < engine.wrappers.size(); ++i)
    std::fprintf(results(), "Network %s: %s\n", engine.modelNames[i].c_str(),
                 engine.wrappers[i]->getModelInformation().c_str());
  // Exit codes: 3 when the networks did not load, 1 when --warm could not run them, 0 otherwise.
  if (!loaded) {
    std::fprintf(stderr, "lumadermix: the networks could not be loaded:\n");
    reportEngineMessages(engine);
    return 3;
  }
  if (warm && !warmKernelCache(engine)) {
    std::fprintf(stderr, "lumadermix: the networks did not run:\n");
    reportEngineMessages(engine);
    return 1;
  }
  if (warm) std::fprintf(results(), "Kernel cache filled\n");
  return 0;
}

int runMaskCommand(const std::vector<std::string>& args) {
  // The help scan stops at "--", so an input file literally named --help after it is masked rather
  // than read as a request for help.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (isHelp(arg)) return std::fputs(kMaskUsage, results()), 0;
  }
  MaskOptions options;
  std::string error;
  // Option errors print the reason and the usage on standard error and exit 2, before any network
  // is loaded.
  if (!parseMaskOptions(args, options, error)) {
    std::fprintf(stderr, "lumadermix mask: %s\n\n%s", error.c_str(), kMaskUsage);
    return 2;
  }
  return runMask(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The editor test runs on the raw arguments before --verbose is removed, so --verbose only ever
  // applies to the commands; for the editor this process is replaced and never reaches the routing
  // below.
  if (looksLikePhotoPaths(args)) return runEditor(argv);
  const bool verbose = !args.empty() && (args[0] == "--verbose" || args[0] == "-v");
  if (verbose) args.erase(args.begin());
  // Routing must come before anything is printed on standard output; from here on, results go
  // through results() and the engine's stray output goes to the log or standard error.
  routeDiagnostics(verbose);
  setDiagnosticsOnStandardError(verbose);
  // Reached only as "lumadermix --verbose" or "lumadermix -v" alone, since no arguments at all
  // already went to the editor.
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help and version text are results, so they go to the original standard output and exit 0.
  if (isHelp(command)) return std::fputs(kUsage, results()), 0;
  if (command == "--version") return std::fputs(kVersion, results()), 0;
  if (command == "info") return runInfo(rest);
  if (command == "mask") return runMaskCommand(rest);
  std::fprintf(stderr, "lumadermix: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
  return 2;
}
