// lumadermix-testhost: runs the filter plug-in on an image file from the command line, as a
// host image editor would run it, and writes the result to files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "document_files.h"
#include "test_host.h"

namespace {

// Printed for --help and appended to argument errors.
const char kUsage[] =
    "usage: lumadermix-testhost [options] INPUT OUTPUT\n"
    "Runs the Lumadermix Skin Mask filter on INPUT as a host image editor would and writes the\n"
    "layer's colours to OUTPUT (.png or .tif).\n"
    "  --plugin PATH      the filter module (default: ../lib/libLumadermixSkinMask.so from this program)\n"
    "  --bits 8|16|32     depth of the document (default: the file's)\n"
    "  --mask-out FILE    write the layer mask as a grey image\n"
    "  --no-layer-mask    the layer has no mask: the coverage goes to its transparency\n"
    "  --select L,T,R,B   a rectangular selection (pixels)\n"
    "  --classic          describe no channels: the plane-by-plane advance-state protocol\n"
    "  --dialog           run with the dialog (the editor window)\n"
    "  --action FILE      replay a recorded action without its dialog\n"
    "  --record FILE      write the action the filter records\n"
    "  --sensitivity PCT --skin-type N --scale N   replay these parameters\n";

// The plug-in is looked for relative to this executable's own location, read from /proc/self/exe,
// not relative to the working directory.
std::string defaultPlugin() {
  std::vector<char> path(4096, 0);
  // readlink adds no terminating zero, so only the n bytes it returns are used; if it fails, "./x"
  // makes the directory ".".
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  std::string self = n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string("./x");
  self = self.substr(0, self.find_last_of('/'));
  return self + "/../lib/libLumadermixSkinMask.so";
}

// Reads the whole file as text; it returns false only when the file cannot be opened.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Exit status 2 marks problems with the command line, the input or the output files; status 1 is
// kept for a filter that returned an error.
int fail(const std::string& message) {
  std::fprintf(stderr, "lumadermix-testhost: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = defaultPlugin(), maskOut, actionFile, recordFile;
  std::vector<std::string> files;
  int bits = 0;
  bool layerMask = true, dialog = false;
  bool selectionGiven = false;
  PIRect32 selection{};
  testhost::HostOptions options;
  testhost::Action action;
  bool actionGiven = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the following argument as the option's value. When none is left it returns false,
    // so the option's branch is not taken and the argument ends in the "unknown or incomplete
    // option" error.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--plugin" && value(v)) {
      plugin = v;
    } else if (arg == "--bits" && value(v)) {
      // atoi gives 0 for text that is not a number, which the check below rejects like any other
      // wrong value.
      bits = std::atoi(v.c_str());
      if (bits != 8 && bits != 16 && bits != 32) return fail("--bits takes 8, 16 or 32");
    } else if (arg == "--mask-out" && value(v)) {
      maskOut = v;
    } else if (arg == "--no-layer-mask") {
      layerMask = false;
    } else if (arg == "--select" && value(v)) {
      // All four numbers must parse; right and bottom are exclusive edges.
      if (std::sscanf(v.c_str(), "%d,%d,%d,%d", &selection.left, &selection.top, &selection.right, &selection.bottom) !=
          4)
        return fail("--select takes LEFT,TOP,RIGHT,BOTTOM");
      selectionGiven = true;
    } else if (arg == "--classic") {
      options.channelDescriptions = false;
    } else if (arg == "--dialog") {
      dialog = true;
    } else if (arg == "--action" && value(v)) {
      actionFile = v;
    } else if (arg == "--record" && value(v)) {
      recordFile = v;
    } else if ((arg == "--sensitivity" || arg == "--skin-type" || arg == "--scale") && value(v)) {
      // Each parameter option adds one item in command-line order; sensitivity is recorded as a
      // float, and skin type and scale as integers.
      const PIKey key = arg == "--sensitivity" ? PI_FOURCC('S', 'e', 'n', 'F')
                        : arg == "--skin-type" ? PI_FOURCC('S', 'k', 'T', 'P')
                                               : PI_FOURCC('I', 's', 'H', 'B');
      const double number = std::atof(v.c_str());
      // atof yields 0 for text that is not a number, so such text passes as skin type 0.
      if (arg == "--skin-type" && !(number == 0 || number == 1 || number == 2 || number == 3))
        return fail("--skin-type takes 0 (face), 1 (body), 2 (all) or 3 (separate)");
      action.push_back({key, arg == "--sensitivity" ? kPITypeFloat : kPITypeInteger, number});
      actionGiven = true;
    } else if (!arg.empty() && arg[0] != '-') {
      files.push_back(arg);
    } else {
      return fail("unknown or incomplete option " + arg + "\n" + kUsage);
    }
  }
  if (files.size() != 2) return fail(std::string("give INPUT and OUTPUT\n") + kUsage);

  std::string error;
  // An action file replaces any items gathered from --sensitivity, --skin-type or --scale, because
  // actionFromText clears the action before reading.
  if (!actionFile.empty()) {
    std::string text;
    if (!readFile(actionFile, text)) return fail("cannot read " + actionFile);
    if (!testhost::actionFromText(text, action, error)) return fail(actionFile + ": " + error);
    actionGiven = true;
  }

  testhost::Document document;
  if (!testhost::loadDocument(files[0], bits, document, error)) return fail(error);
  // The layer mask starts fully opaque at the document's depth: 255, 32768 or 1.0.
  if (layerMask) {
    document.layerMask.emplace(document.depth, document.width, document.height);
    const double full = document.depth == 8 ? 255.0 : document.depth == 16 ? 32768.0 : 1.0;
    for (int y = 0; y < document.height; ++y)
      for (int x = 0; x < document.width; ++x) document.layerMask->set(x, y, full);
  }
  // The selection is an 8-bit plane at every depth. The rectangle is clipped to the document, so a
  // rectangle lying outside still creates a selection with nothing selected.
  if (selectionGiven) {
    document.selection.emplace(8, document.width, document.height);
    for (int y = std::max(0, selection.top); y < std::min(document.height, selection.bottom); ++y)
      for (int x = std::max(0, selection.left); x < std::min(document.width, selection.right); ++x)
        document.selection->set(x, y, 255);
  }

  testhost::Host host(plugin);
  if (!host.ok()) return fail("cannot load the filter " + plugin + ": " + host.error());
  // A replayed action is passed only when one was given; otherwise the filter gets no action to
  // replay.
  const testhost::RunOutcome outcome = host.run(document, options, dialog, actionGiven ? &action : nullptr);
  std::printf("result %d after selector %d; host transfers: read %.0f ms, write %.0f ms\n", outcome.result,
              outcome.lastSelector, outcome.readMs, outcome.writeMs);
  if (outcome.result == -30100) std::fprintf(stderr, "the filter refused its parameters (skin type 0 to 3)\n");
  // A filter error stops here, before anything is recorded or written.
  if (outcome.result != 0) return 1;

  if (!recordFile.empty()) {
    const std::string text = testhost::actionToText(outcome.recorded);
    // Written through writeFileAtomically, so a failed write leaves no half-written file.
    if (!writeFileAtomically(recordFile, text.data(), text.size(), error)) return fail(error);
  }
  if (!testhost::saveColours(document, files[1], error)) return fail(error);
  // The mask is saved only when the layer has one, and after the colours, so a failed mask save
  // still leaves OUTPUT written.
  if (!maskOut.empty() && document.layerMask && !testhost::savePlane(*document.layerMask, maskOut, error))
    return fail(error);
  return 0;
}
