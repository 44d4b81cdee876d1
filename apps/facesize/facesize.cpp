// facesize PHOTO...: loads each photo as the editor and `lumadermix mask` do and prints what
// the automatic portrait scale makes of it, one line per photo:
//   PATH VALUE FACTOR
// VALUE is the face-size network's output on the engine's 256 × 256 thumbnail of the photo,
// FACTOR the reduction of each tile before the segmentation network. The training tools
// measure the face-size network through this program. Exit codes: 0 every photo read, 1 a
// photo could not be read, 2 no photo given, 3 the networks could not be loaded.
#include <cstdio>
#include <string>

#include "photo_creator.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: facesize PHOTO...\n");
    return 2;
  }
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  if (!engine.LoadModelSystem(OpenCL) || !engine.LoadModel(OpenCL, false)) {
    std::fprintf(stderr, "facesize: the networks could not be loaded: %s\n", engine.errorText.c_str());
    return 3;
  }
  *engine.portraitChoicePtr = 0;  // automatic, whatever the settings file says
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    if (!engine.LoadMainTextureFromFile(argv[i])) {
      std::fprintf(stderr, "facesize: cannot load %s: %s\n", argv[i], engine.imageHandler.GetLoadError().c_str());
      ++failed;
      continue;
    }
    std::printf("%s %.6f %d\n", argv[i], engine.faceSizeEstimate, engine.networkFactor);
  }
  return failed == 0 ? 0 : 1;
}
