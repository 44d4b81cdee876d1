// lumadermix [PHOTO...]: the standalone editor window, with the given photos opened.
#include "editor_command.h"

#include <cstdio>

#include "metal_window.h"
#include "photo_creator.h"

bool looksLikePhotoPaths(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const std::string& first = args[0];
  return first.find('.') != std::string::npos || first.find('/') != std::string::npos;
}

int runEditor(const std::vector<std::string>& photos) {
  InstallWindowShell();
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  // A failed network load stays in the engine's error text: the editor shows it as a toast.
  if (engine.LoadModelSystem(OpenCL)) engine.LoadModel(OpenCL, false);
  // One photo is only loaded here: the window starts its mask when it opens.
  if (photos.size() == 1 && !engine.LoadMainTextureFromFile(photos[0]))
    engine.SetToast(36000000, ("Failed to load image " + photos[0]).c_str(), (engine.productName + " Error").c_str());
  if (photos.size() > 1) engine.LoadMainImage(photos);
  engine.Show(false, true);
  return 0;
}
