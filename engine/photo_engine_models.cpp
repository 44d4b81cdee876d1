// Model loading: one wrapper per network, the device choice, the network files from the
// resource folder, and the error messages that go with them.
#include <cstdio>

#include "NNInference.h"
#include "diagnostics.h"
#include "photo_engine.h"
#include "resources.h"
#include "settings.h"

namespace {
// A model file of this size or less cannot hold a network.
constexpr size_t kSmallestModelFile = 999;

// Every OpenCL device of this machine, platform mask or not, one per line.
std::string allDevicesText() {
  NNInference probe;
  std::vector<DEVICES> devices;
  probe.getOpenCLDeviceList(devices, 0);
  resetErrorState();  // the listing's own remarks are not the load's error
  std::string text;
  for (size_t i = 0; i < devices.size(); ++i)
    text += "\n  " + std::to_string(i) + ": " + devices[i].platformName + " - " + devices[i].deviceName;
  return devices.empty() ? "\n  (none: no OpenCL driver is installed)" : text;
}

// What is wrong with the device settings, or "" when a device can be used.
std::string deviceSettingsError(const std::string& group, int deviceCount) {
  const int platformMask = getFromRegInt("AIlayers", "OpenCLPlatformSkip", 0);
  if (deviceCount == 0 && platformMask != 0)
    return "No OpenCL device is left: the setting \"OpenCLPlatformSkip\" is " + std::to_string(platformMask) +
           " and hides every platform. Set it to 0 to use these devices:" + allDevicesText();
  if (deviceCount == 0) return "No OpenCL device found. Devices of this machine:" + allDevicesText();
  const int device = getFromRegInt(group, "ailayersFlags", 0);
  if (device < 0)
    return "The setting \"ailayersFlags\" is " + std::to_string(device) + "; it takes a device number from 0 to " +
           std::to_string(deviceCount - 1) + ":" + allDevicesText();
  return "";
}

// Names the file whose bytes the engine refused; an empty read was reported when it was made.
std::string damagedNetworkText(const std::string& name, ModelSystem modelSystem, bool read) {
  if (!read) return "";
  return "The network file " + resourcePath(name.c_str(), modelSystem == OpenCL ? "cnn" : "pb") +
         " cannot be read; it is damaged. Please reinstall.\n";
}
}  // namespace

void PhotoEngine::InitAILayers(ModelSystem modelSystem) {
  const int device = getFromRegInt(settingsGroup, "ailayersFlags", 0);
  for (const std::string& name : modelNames)
    wrappers.push_back(std::make_unique<AILayers>(device, name, modelSystem, diagnostics.networks.get()));
}

bool PhotoEngine::LoadModelSystem(ModelSystem modelSystem) {
  if (wrappers.empty()) return false;
  const std::string errorHeading = productName + " Error";
  windowTitle = productName;
  modelData.emplace_back();  // the main network's place, filled by LoadModel

  int deviceCount = 0;
  wrappers[0]->getNNEngineInformation(productName, nullptr, &deviceCount);
  if (deviceCount > 0 && getFromRegInt(settingsGroup, "ailayersFlags", 0) >= deviceCount) {
    const char* text =
        "Selected OpenCL device number higher than number of available devices. Reseting to the first device.";
    reportDiagnostic(text);
    SetToast(10000, text, "");
    setToReg(settingsGroup, "ailayersFlags", "0");
    // The failed attempt on the missing device left its report behind; it must not read as
    // a failure of the first network run on the device we move to.
    wrappers[0]->getErrorText(2048);
    // Nothing is loaded yet: the wrappers move to the first device now, not at the next start.
    wrappers.clear();
    InitAILayers(modelSystem);
  }
  if (const std::string wrong = deviceSettingsError(settingsGroup, deviceCount); !wrong.empty()) {
    wrappers[0]->getErrorText(2048);  // the failed device set-up says no more than this
    ErrorMessage(errorHeading, wrong);
    return false;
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
      if (!wrappers[i]->loadModel(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()), "",
                                  "")) {
        ErrorMessage(errorHeading, "Failed to parse model " + modelNames[i] + "!Can't continue.\n" +
                                       damagedNetworkText(modelNames[i], modelSystem, !bytes.empty()) +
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
  getFromRegInt(settingsGroup, "onlinemodel", 1);  // kept for older versions' readers; no online model here
  if (loadedModelMarker == 0) return false;
  if (wrappers.empty() || modelData.empty()) return false;
  std::vector<unsigned char>& bytes = modelData[0];
  if (reload && !bytes.empty()) {
    std::vector<unsigned char>().swap(bytes);
    try {
      wrappers[0]->deallocateModel();
    } catch (...) {
      RecordFailure(ProblemCode::kNetwork, "",
                    "Releasing the network before its reload failed: " + currentExceptionText());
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
             ("Failed to parse model " + modelNames[0] + "!Can't continue.\n" +
              damagedNetworkText(modelNames[0], modelSystem, true) + wrappers[0]->getErrorText(2048))
                 .c_str(),
             errorHeading.c_str());
    return false;
  }
  // Photos reach the network as RGB; a network that reads otherwise would fail on every photo.
  if (const int channels = wrappers[0]->getInputChannelCount(); channels != 3) {
    wrappers[0]->deallocateModel();
    SetToast(kPersistentToast,
             ("Failed to parse model " + modelNames[0] + "!Can't continue.\n" +
              damagedNetworkText(modelNames[0], modelSystem, true) + "Its input has " + std::to_string(channels) +
              " channels instead of 3.")
                 .c_str(),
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
  if (diagnostics.keepToasts)
    diagnostics.problems.record({ProblemCode::kNetwork, title, text, kPersistentToast});
  else
    SetToast(kPersistentToast, text.c_str(), title.c_str());
}

bool PhotoEngine::SwitchModelRevision(unsigned heldDigits) {
  const int32_t before = wantedModelRevision;
  bool held = false;
  for (int digit = 0; digit <= 6; ++digit) {
    if (!(heldDigits & (1u << digit))) continue;
    wantedModelRevision = digit;  // ascending: the highest held digit wins
    held = true;
  }
  if (wantedModelRevision != before) {
    SetToast(5000, ("Switch model to " + std::to_string(wantedModelRevision)).c_str(), "");
    setToReg(settingsGroup, "modelrevision", std::to_string(wantedModelRevision));
  }
  return held;
}

void PhotoEngine::switchGPU(int index) { setToReg(settingsGroup, "ailayersFlags", std::to_string(index)); }

void PhotoEngine::disableGPU(int value) {
  if (value < 0) value = getFromRegInt(settingsGroup, "DISABLE_GPU", 0) ^ 1;
  setToReg(settingsGroup, "DISABLE_GPU", std::to_string(value));
}
