// lumadermix: the standalone editor, and masking photographs from the command line.
//
//   lumadermix [PHOTO...]
//   lumadermix mask INPUT... [-o OUTPUT | --out-dir DIR] [--scale auto|close|half|full]
//                  [--sensitivity PERCENT] [--skin face|body|all|separate] [--grey]
//                  [--settings JSON]
//   lumadermix info
#include <cstdio>
#include <string>
#include <vector>

#include "editor_command.h"
#include "mask_command.h"
#include "photo_creator.h"
#include "resources.h"
#include "settings.h"

namespace {

const char* const kUsage =
    "usage: lumadermix [PHOTO...]\n"
    "       lumadermix mask INPUT... [-o OUTPUT | --out-dir DIR] [--scale auto|close|half|full]\n"
    "                       [--sensitivity PERCENT] [--skin face|body|all|separate] [--grey]\n"
    "                       [--settings JSON]\n"
    "       lumadermix info\n"
    "\n"
    "PHOTO opens the editor window (no photo: the start screen).\n"
    "mask  writes each photo with its skin mask as the alpha channel (PNG or TIFF, profile and\n"
    "      metadata kept), or with --grey the mask alone as a grey image. Default output:\n"
    "      INPUT_FOLDER/Retouched/NAME_retouched.EXT. Sensitivity 0..200 (default 100).\n"
    "info  prints the OpenCL devices in the order the engine ranks them, the networks and the\n"
    "      settings file in use.\n";

int runInfo() {
  std::printf("Settings file: %s\n", settingsFilePath().c_str());
  std::printf("Resource folder: %s\n", resourcePath("segmentationSkin_3classes", "cnn").c_str());
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  const bool loaded = engine.LoadModelSystem(OpenCL) && engine.LoadModel(OpenCL, false);

  int deviceCount = 0;
  char information[1000] = {};
  engine.wrappers[0]->getNNEngineInformation(engine.productName, information, &deviceCount);
  std::printf("OpenCL devices (%d), in the engine's order:\n%s\n", deviceCount, information);
  std::printf("Device in use: %d (setting \"ailayersFlags\")\n", getFromRegInt(engine.settingsGroup, "ailayersFlags", 0));
  for (size_t i = 0; i < engine.wrappers.size(); ++i)
    std::printf("Network %s: %s\n", engine.modelNames[i].c_str(), engine.wrappers[i]->getModelInformation().c_str());
  if (loaded) return 0;
  std::fprintf(stderr, "lumadermix: the networks could not be loaded:\n%s\n", engine.errorText.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (looksLikePhotoPaths(args)) return runEditor(args);
  if (args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "info" && args.size() == 1) return runInfo();
  if (args[0] == "mask") {
    MaskOptions options;
    std::string error;
    if (!parseMaskOptions({args.begin() + 1, args.end()}, options, error)) {
      std::fprintf(stderr, "lumadermix: %s\n\n%s", error.c_str(), kUsage);
      return 2;
    }
    return runMask(options);
  }
  std::fprintf(stderr, "lumadermix: unknown command \"%s\"\n\n%s", args[0].c_str(), kUsage);
  return 2;
}
