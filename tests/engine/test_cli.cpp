// The lumadermix command line as a user runs it: exit codes, messages, output files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine_fixtures.h"

using namespace engine_test;
namespace fs = std::filesystem;

namespace {

struct Result {
  int exitCode;
  std::string output;  // standard output and error
};

Result lumadermix(const std::string& arguments) {
  const std::string command = std::string(std::getenv("LM_BUILD_DIR")) + "/bin/lumadermix " + arguments + " 2>&1";
  Result run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(CommandLine, MasksIntoTheRetouchedFolderWithTheMaskAsAlpha) {
  TempDir dir;
  writeSkinTonePng(dir.file("a.png"), 32, 24);
  const Result run = lumadermix(dir.file("a.png").insert(0, "mask ") + " --scale close --sensitivity 80");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string written = dir.file("Retouched/a_retouched.png");
  EXPECT_NE(run.output.find("wrote " + written), std::string::npos) << run.output;
  int width = 0, height = 0;
  EXPECT_EQ(readPngAlpha(written, width, height).size(), 32u * 24u);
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
      {"mask " + dir.file("text.png") + " --out-dir " + dir.file("out"), 1, "cannot read " + dir.file("text.png")},
      {"mask " + dir.file("missing.png") + " --out-dir " + dir.file("out"), 1, "cannot read"},
      {"mask " + dir.file("tiny.png") + " --out-dir " + dir.file("out"), 1, "Failed to process image"},
      {"mask " + dir.file("ok.png") + " -o " + dir.file("out/x.jpg"), 2, "cannot hold the mask as alpha"},
      {"mask " + dir.file("ok.png") + " -o " + dir.file("ok.png") + " --grey", 2, "never overwritten"},
      {"mask " + dir.file("ok.png") + " --sensitivity 300", 2, "--sensitivity"},
      {"mask " + dir.file("ok.png") + " --settings '{oops' --out-dir " + dir.file("out"), 2, "--settings"},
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

TEST(CommandLine, GreyMaskToJpegAndInfo) {
  TempDir dir;
  writeSkinTonePng(dir.file("b.png"), 20, 20);
  const Result run = lumadermix("mask " + dir.file("b.png") + " --grey --skin separate -o " + dir.file("m/b.jpg"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.file("m/b.jpg")));
  const Result info = lumadermix("info");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("Network segmentationSkin_3classes: Model version: "), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Settings file: "), std::string::npos);
}
