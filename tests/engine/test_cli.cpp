// The lumadermix command line as a user runs it: exit codes, messages, output files.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "engine_fixtures.h"

using namespace engine_test;
namespace fs = std::filesystem;

namespace {

struct Result {
  int exitCode;
  std::string output;  // standard output and error, or standard output alone
  std::string errors;  // standard error when it was kept apart, for failure messages
};

// The program at `program`, with `environment` (NAME=value …) put before it.
Result lumadermix(const std::string& arguments, bool withErrors = true,
                  const std::string& program = std::string(std::getenv("LM_BUILD_DIR")) + "/bin/lumadermix",
                  const std::string& environment = "") {
  // Kept apart, standard error still goes to a file: a failed run says why.
  const fs::path errorFile = fs::temp_directory_path() / ("lumadermix-stderr-" + std::to_string(::getpid()));
  const std::string command =
      environment + " " + program + " " + arguments + (withErrors ? " 2>&1" : " 2>'" + errorFile.string() + "'");
  Result run{-1, "", ""};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!withErrors) {
    std::ifstream errors(errorFile);
    run.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
    fs::remove(errorFile);
  }
  return run;
}

}  // namespace

static long alphaSum(const std::string& path) {
  int width = 0, height = 0;
  long sum = 0;
  for (unsigned char a : readPngAlpha(path, width, height)) sum += a;
  return sum;
}

TEST(CommandLine, MasksIntoTheRetouchedFolderWithTheMaskAsAlpha) {
  TempDir dir;
  fs::copy_file(std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png", dir.file("a.png"));
  // Standard output carries the result line and nothing else.
  const Result run = lumadermix("mask --scale close --sensitivity 40 -- " + dir.file("a.png"), false);
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string written = dir.file("Retouched/a_retouched.png");
  EXPECT_EQ(run.output, "wrote " + written + "\n");
  int width = 0, height = 0;
  EXPECT_EQ(readPngAlpha(written, width, height).size(), 512u * 512u);

  // The sensitivity reaches the mask: more of it covers more (by how much depends on how
  // decided the network is; on this photo the shipped one adds about a quarter).
  const Result timed =
      lumadermix("mask --scale close --sensitivity 160 --timings " + dir.file("a.png") + " -o " + dir.file("b.png"));
  ASSERT_EQ(timed.exitCode, 0) << timed.output;
  // --timings adds the start-up and each step of the photo (standard error).
  EXPECT_NE(timed.output.find("timings: start-up "), std::string::npos) << timed.output;
  EXPECT_NE(timed.output.find("timings " + dir.file("a.png") + ": decode "), std::string::npos) << timed.output;
  EXPECT_NE(timed.output.find("(network "), std::string::npos) << timed.output;
  const long low = alphaSum(written), high = alphaSum(dir.file("b.png"));
  EXPECT_GT(low, 0);
  EXPECT_GT(high, low + low / 10);

  // --edges reaches the engine: the smooth edges give another mask than the photo's (default).
  const Result smooth = lumadermix("mask --scale close --sensitivity 40 --edges smooth " + dir.file("a.png") + " -o " +
                                   dir.file("c.png"));
  ASSERT_EQ(smooth.exitCode, 0) << smooth.output;
  EXPECT_NE(readPngAlpha(dir.file("c.png"), width, height), readPngAlpha(written, width, height));
}

TEST(CommandLine, FailuresExitNonZeroAndLeaveNoOutput) {
  TempDir dir;
  writeSkinTonePng(dir.file("ok.png"), 16, 16);
  writeSkinTonePng(dir.file("tiny.png"), 4, 4);
  std::ofstream(dir.file("text.png")) << "not an image";
  const struct {
    std::string arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {"mask " + dir.file("text.png") + " --out-dir " + dir.file("out"), 1, "cannot load " + dir.file("text.png")},
      {"mask " + dir.file("missing.png") + " --out-dir " + dir.file("out"), 1, "cannot load"},
      {"mask " + dir.file("tiny.png") + " --out-dir " + dir.file("out"), 1, "Failed to process image"},
      {"mask " + dir.file("ok.png") + " -o " + dir.file("out/x.jpg"), 2, "cannot hold the mask as alpha"},
      {"mask " + dir.file("ok.png") + " -o " + dir.file("ok.png") + " --grey", 2, "never overwritten"},
      {"mask " + dir.file("ok.png") + " --sensitivity 300", 2, "--sensitivity"},
      {"mask " + dir.file("ok.png") + " --edges sharp", 2, "--edges takes photo or smooth"},
      {"mask " + dir.file("ok.png") + " --settings '{oops' --out-dir " + dir.file("out"), 2, "--settings"},
      // Values the engine takes by design but that would give no mask or a wrong one.
      {"mask " + dir.file("ok.png") + " --settings '[]' --out-dir " + dir.file("out"), 2, "JSON object"},
      {"mask " + dir.file("ok.png") + " --settings null --out-dir " + dir.file("out"), 2, "JSON object"},
      {"mask " + dir.file("ok.png") + " --settings '{\"Alpha1\":\"abc\"}' --out-dir " + dir.file("out"), 2,
       "\"Alpha1\""},
      {"mask " + dir.file("ok.png") + " --settings '{\"Alpha1\":5}' --out-dir " + dir.file("out"), 2, "0 to 2"},
      {"mask " + dir.file("ok.png") + " --settings '{\"SkinType\":42}' --out-dir " + dir.file("out"), 2,
       "\"SkinType\""},
      {"mask " + dir.file("ok.png") + " --settings '{\"Layer\":0}' --out-dir " + dir.file("out"), 2, "--grey"},
      {"mask " + dir.file("ok.png") + " --settings '{\"alpha\":1}' --out-dir " + dir.file("out"), 2, "unknown key"},
      {"mask " + dir.file("ok.png") + " " + dir.file("ok.jpg") + " --out-dir " + dir.file("out"), 2,
       "would both be written to"},
      {"mask", 2, "no input file"},
      {"frobnicate", 2, "unknown command"},
  };
  for (const auto& c : cases) {
    const Result run = lumadermix(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_TRUE(!fs::exists(dir.file("out")) || fs::is_empty(dir.file("out")));
}

static void writeSettings(const std::string& path, const std::string& key, const std::string& value) {
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" << key
                      << "</key><string>" << value << "</string></dict></plist>\n";
}

static size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CommandLine, FailuresSayWhatIsWrongOnce) {
  TempDir dir;
  fs::copy_file(std::string(std::getenv("LM_SOURCE_DIR")) + "/samples/portrait.png", dir.file("a.png"));
  writeSkinTonePng(dir.file("dot.png"), 1, 1);
  {  // the header of a 24-bit BMP of 8000 x 6000 pixels, and none of them
    const uint32_t fields[] = {0, 0, 54, 40, 8000, 6000, 1 | 24 << 16, 0, 0, 0, 0, 0, 0};
    std::ofstream header(dir.file("declared.bmp"), std::ios::binary);
    header << "BM";
    for (uint32_t field : fields)
      for (int i = 0; i < 4; ++i) header.put(char(field >> (8 * i)));
  }
  writeSettings(dir.file("negative.plist"), "Lumadermix Skin Mask_ailayersFlags", "-1");
  writeSettings(dir.file("hidden.plist"), "AIlayers_OpenCLPlatformSkip", "1");
  // A program beside a copy of the resources whose segmentation network reads 65536 channels,
  // with no checksum list to catch it (as after a hand-made update of the network).
  const std::string build = std::getenv("LM_BUILD_DIR");
  fs::create_directories(dir.file("tree/bin"));
  fs::create_directories(dir.file("tree/lib"));
  fs::copy_file(build + "/bin/lumadermix", dir.file("tree/bin/lumadermix"));
  fs::copy(build + "/lib/lumadermix-resources", dir.file("tree/lib/lumadermix-resources"));
  const std::string network = dir.file("tree/lib/lumadermix-resources/segmentationSkin_3classes.cnn");
  fs::remove(dir.file("tree/lib/lumadermix-resources/networks.sha256"));
  {
    std::fstream file(network, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(84);  // the input layer's channel count
    const char channels[4] = {0, 0, 1, 0};
    file.write(channels, 4);
  }
  const std::string program = build + "/bin/lumadermix";
  const struct {
    std::string what, arguments, program, environment;
    int exitCode;
    std::string message;
  } cases[] = {
      {"negative device", "mask " + dir.file("a.png") + " -o " + dir.file("out/a.png"), program,
       "LUMADERMIX_SETTINGS=" + dir.file("negative.plist"), 3, "\"ailayersFlags\" is -1; it takes a device number"},
      {"every platform hidden", "mask " + dir.file("a.png") + " -o " + dir.file("out/a.png"), program,
       "LUMADERMIX_SETTINGS=" + dir.file("hidden.plist"), 3, "\"OpenCLPlatformSkip\" is 1 and hides every platform"},
      {"damaged network", "mask " + dir.file("a.png") + " -o " + dir.file("out/a.png"), dir.file("tree/bin/lumadermix"),
       "", 3, "The network file " + network + " cannot be read"},
      {"1x1 image", "mask " + dir.file("dot.png") + " -o " + dir.file("out/dot.png"), program, "", 1,
       "The image is 1 x 1 pixels; a skin mask needs at least 5 x 5"},
      {"unwritable folder", "mask " + dir.file("a.png") + " -o /proc/lumadermix-test.png", program, "", 1,
       "Image not saved - Cannot create a file in /proc"},
      // 48 megapixels: the command line keeps no full-size network answer, and the output keeps
      // the photo's 8 bits (30 bytes a pixel, where the editor counts 49): 1 GB is too little,
      // in 2 GB the size passes and the missing pixels are what fails.
      {"beyond the memory", "mask " + dir.file("declared.bmp") + " -o " + dir.file("out/big.tif"), program,
       "LUMADERMIX_MEMORY_LIMIT_MB=1024", 1, "The image is 8000 x 6000 pixels and needs about "},
      {"within the memory", "mask " + dir.file("declared.bmp") + " -o " + dir.file("out/big.png"), program,
       "LUMADERMIX_MEMORY_LIMIT_MB=2048", 1, "The BMP file is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result run = lumadermix(c.arguments, true, c.program, c.environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(occurrences(run.output, c.message), 1u) << run.output;
    EXPECT_EQ(run.output.find("Saving failed!\n"), std::string::npos) << run.output;  // no second, bare copy
    for (unsigned char ch : run.output) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << run.output;
  }
  EXPECT_FALSE(fs::exists(dir.file("out")) && !fs::is_empty(dir.file("out")));
  EXPECT_FALSE(fs::exists("/proc/lumadermix-test.png"));
}

// Photo arguments (or none) start the editor program beside this one with the same
// arguments; without it the user is told which program is missing.
TEST(CommandLine, PhotoArgumentsStartTheEditorBesideTheProgram) {
  TempDir dir;
  fs::create_directories(dir.file("bin"));
  const std::string program = dir.file("bin/lumadermix"), editor = dir.file("bin/lumadermix-editor");
  fs::copy_file(std::string(std::getenv("LM_BUILD_DIR")) + "/bin/lumadermix", program);
  const Result missing = lumadermix("a.png", true, program);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output.rfind("lumadermix: cannot start the editor " + editor + ": ", 0), 0u) << missing.output;
  {
    std::ofstream script(editor);
    script << "#!/bin/sh\necho \"$0|$#|$*\"\n";
  }
  fs::permissions(editor, fs::perms::owner_all);
  EXPECT_EQ(lumadermix("a.png 'b c.png'", true, program).output, editor + "|2|a.png b c.png\n");
  EXPECT_EQ(lumadermix("", true, program).output, editor + "|0|\n");
}

TEST(CommandLine, VersionHelpAndFileNamesAfterTheOptions) {
  EXPECT_EQ(lumadermix("--version", false).output, "lumadermix 1.019\n");
  for (const char* help : {"--help", "mask --help", "info --help"}) {
    const Result run = lumadermix(help, false);
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_EQ(run.output.rfind("usage: lumadermix", 0), 0u) << help << "\n" << run.output;
  }
  // After "--" a name that looks like an option is a file.
  TempDir dir;
  writeSkinTonePng(dir.file("--grey.png"), 16, 16);
  const fs::path previous = fs::current_path();
  fs::current_path(dir.file(""));
  const Result run = lumadermix("mask --out-dir out -- --grey.png");
  fs::current_path(previous);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.file("out/--grey_retouched.png"))) << run.output;
}

// What a written file holds: bits per pixel, pixel type and colour type, as FreeImage reads it.
static std::string fileKind(const std::string& path) {
  FIBITMAP* bitmap = FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0);
  if (!bitmap) return "unreadable";
  const std::string kind = std::to_string(FreeImage_GetBPP(bitmap)) + " bits, type " +
                           std::to_string(FreeImage_GetImageType(bitmap)) + ", colour " +
                           std::to_string(FreeImage_GetColorType(bitmap));
  FreeImage_Unload(bitmap);
  return kind;
}

TEST(CommandLine, GreyMaskToJpegAndInfo) {
  TempDir dir;
  writeSkinTonePng(dir.file("b.png"), 20, 20);
  const Result run = lumadermix("mask " + dir.file("b.png") + " --grey --skin separate -o " + dir.file("m/b.jpg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.file("m/b.jpg")));

  // Outputs keep the 8 bits of the photo; --grey writes one grey channel.
  FIBITMAP* photo = FreeImage_Load(FIF_PNG, dir.file("b.png").c_str(), 0);
  ASSERT_TRUE(photo && FreeImage_Save(FIF_JPEG, photo, dir.file("c.jpg").c_str(), 0));
  FreeImage_Unload(photo);
  const std::string grey8 = "8 bits, type " + std::to_string(FIT_BITMAP) + ", colour " + std::to_string(FIC_MINISBLACK);
  const struct {
    std::string arguments, output, kind;
  } cases[] = {
      {"", "m/b.jpg", grey8},
      {dir.file("b.png") + " --grey -o " + dir.file("m/b.png"), "m/b.png", grey8},
      {dir.file("c.jpg") + " --grey -o " + dir.file("m/c.tif"), "m/c.tif", grey8},
      {dir.file("c.jpg") + " -o " + dir.file("m/c_alpha.tif"), "m/c_alpha.tif",
       "32 bits, type " + std::to_string(FIT_BITMAP) + ", colour " + std::to_string(FIC_RGBALPHA)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    if (!c.arguments.empty()) {
      const Result written = lumadermix("mask " + c.arguments);
      ASSERT_EQ(written.exitCode, 0) << written.output;
    }
    EXPECT_EQ(fileKind(dir.file(c.output)), c.kind);
  }
  const Result info = lumadermix("info");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("Network segmentationSkin_3classes: Model version: "), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Settings file: "), std::string::npos);
  EXPECT_NE(info.output.find("  0: "), std::string::npos) << info.output;
  EXPECT_NE(info.output.find(" MB  (in use)"), std::string::npos) << info.output;
}
