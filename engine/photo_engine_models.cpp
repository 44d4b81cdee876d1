// Model loading: one wrapper per network, the device choice, the network files from the
// resource folder, and the error messages that go with them.
#include <cstdio>

#include "photo_engine.h"
#include "resources.h"
#include "settings.h"

namespace {
constexpr int kPersistentToast = 36000000;
// A model file of this size or less cannot hold a network.
constexpr size_t kSmallestModelFile = 999;
}  // namespace

void PhotoEngine::InitAILayers(ModelSystem modelSystem) {
  const int device = getFromRegInt(settingsGroup, "ailayersFlags", 0);
  for (const std::string& name : modelNames) wrappers.push_back(std::make_unique<AILayers>(device, name, modelSystem));
}

bool PhotoEngine::LoadModelSystem(ModelSystem modelSystem) {
  if (wrappers.empty()) return false;
  const std::string errorHeading = productName + " Error";
  windowTitle = productName;
  modelData.emplace_back();  // the main network's place, filled by LoadModel

  int deviceCount = 0;
  wrappers[0]->getNNEngineInformation(productName, nullptr, &deviceCount);
  if (getFromRegInt(settingsGroup, "ailayersFlags", 0) >= deviceCount) {
    const char* text =
        "Selected OpenCL device number higher than number of available devices. Reseting to the first device.";
    std::printf("%s\n", text);
    SetToast(10000, text, "");
    setToReg(settingsGroup, "ailayersFlags", "0");
    // The failed attempt on the missing device left its report behind; it must not read as
    // a failure of the first network run on the device we move to.
    wrappers[0]->getErrorText(2048);
    // Nothing is loaded yet: the wrappers move to the first device now, not at the next start.
    wrappers.clear();
    InitAILayers(modelSystem);
  }
  for (size_t i = 1; i < modelNames.size(); ++i)
    if (!modelNames[i].empty()) modelData.push_back(LoadResourceToVector(modelNames[i], OpenCL));

  try {
    for (size_t i = 0; i < wrappers.size(); ++i) {
      wrappers[i]->initializeAILayers(productName);
      if (i == 0 || i >= modelData.size()) continue;
      // A missing secondary network is as fatal as a damaged one: the engine cannot estimate
      // the portrait scale without it.
      const std::vector<unsigned char>& bytes = modelData[i];
      if (!wrappers[i]->loadModel(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                  "", "")) {
        ErrorMessage(errorHeading, "Failed to parse model " + modelNames[i] + "!Can't continue.\n" +
                                       wrappers[i]->getErrorText(2048));
        return false;
      }
    }
    if (static_cast<double>(wrappers[0]->getAILayersVersion()) < 0.998) {
      ErrorMessage(errorHeading, "AILayers version is too low, please update the software");
      return false;
    }
  } catch (...) {
    ErrorMessage(errorHeading, "ZaraVazuvod error: Exception in loading net.");
    return false;
  }
  return true;
}

bool PhotoEngine::LoadModel(ModelSystem modelSystem, bool reload) {
  wantedModelRevision = getFromRegInt(settingsGroup, "modelrevision", 1);
  if (loadedModelMarker == 0) return false;
  if (wrappers.empty() || modelData.empty()) return false;
  std::vector<unsigned char>& bytes = modelData[0];
  if (reload && !bytes.empty()) {
    std::vector<unsigned char>().swap(bytes);
    try {
      wrappers[0]->deallocateModel();
    } catch (...) {
    }
  }
  if (bytes.empty()) bytes = LoadResourceToVector(modelNames[0], modelSystem);
  const std::string errorHeading = productName + " Error";
  if (bytes.empty()) {
    SetToast(kPersistentToast, ("Failed to load model " + modelNames[0] + " from resources").c_str(),
             errorHeading.c_str());
    return false;
  }
  if (!wrappers[0]->loadModel(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()), "",
                              "")) {
    SetToast(kPersistentToast,
             ("Failed to parse model " + modelNames[0] + "!Can't continue.\n" + wrappers[0]->getErrorText(2048)).c_str(),
             errorHeading.c_str());
    return false;
  }
  if (loadedModelMarker != 0) networkResultValid = false;
  loadedModelMarker = 0;
  return true;
}

std::vector<unsigned char> PhotoEngine::LoadResourceToVector(const std::string& name, ModelSystem modelSystem) {
  const char* type = modelSystem == OpenCL ? "cnn" : "pb";
  std::vector<unsigned char> bytes = loadResource(name.c_str(), type);
  if (!bytes.empty() && !resourceMatchesChecksum(name.c_str(), type, bytes)) {
    // A network with a flipped weight still runs and gives a wrong mask without a word.
    SetToast(kPersistentToast,
             ("The network file " + resourcePath(name.c_str(), type) + " does not match its checksum in " +
              kChecksumListName + ": it is damaged or was replaced. Please reinstall.")
                 .c_str(),
             (productName + " Error").c_str());
    return {};
  }
  if (bytes.size() <= kSmallestModelFile)
    SetToast(kPersistentToast, ("Failed to load model " + name + "!Can't continue.").c_str(),
             (productName + " Error").c_str());
  return bytes;
}

void PhotoEngine::ErrorMessage(const std::string& title, const std::string& text) {
  if (!errorText.empty()) errorText += "\n";
  errorText += text;
  if (errorTitle.empty()) errorTitle = title;
  SetToast(kPersistentToast, text.c_str(), title.c_str());
}

void PhotoEngine::switchGPU(int index) { setToReg(settingsGroup, "ailayersFlags", std::to_string(index)); }

void PhotoEngine::disableGPU(int value) {
  if (value < 0) value = getFromRegInt(settingsGroup, "DISABLE_GPU", 0) ^ 1;
  setToReg(settingsGroup, "DISABLE_GPU", std::to_string(value));
}
