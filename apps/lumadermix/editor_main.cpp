// lumadermix-editor [PHOTO...]: the standalone editor window, with the given photos opened.
//
// A program of its own, started by `lumadermix PHOTO...`: the window's libraries (the GUI
// toolkit, OpenGL, the file dialog's toolkit, the network client of the online features) take
// longer to load than a whole photo's start-up otherwise needs, and `lumadermix mask` uses none.
#include <string>
#include <vector>

#include "glfw_window.h"
#include "photo_creator.h"

int main(int argc, char** argv) {
  const std::vector<std::string> photos(argv + 1, argv + argc);
  InstallWindowShell();
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  // A failed network load stays in the engine's error text: the editor shows it as a toast.
  if (engine.LoadModelSystem(OpenCL)) engine.LoadModel(OpenCL, false);
  // One photo is only loaded here: the window starts its mask when it opens.
  if (photos.size() == 1 && !engine.LoadMainTextureFromFile(photos[0]))
    engine.SetToast(kPersistentToast, ("Failed to load image " + photos[0]).c_str(),
                    (engine.productName + " Error").c_str());
  if (photos.size() > 1) engine.LoadMainImage(photos);
  engine.Show(false, true);
  return 0;
}
