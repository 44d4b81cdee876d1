// Toasts and the progress popup.
#include <chrono>
#include <cstdio>
#include <string>

#include "editor.h"
#include "notifications.h"

namespace ImGui {

float ToastOpacity(int elapsed, int dismissTime) {
  // Returns −1 once fully faded, and the caller then removes the toast. For example, with
  // dismissTime 10000 a toast lives 10300 ms.
  if (elapsed > dismissTime + 300) return -1.0f;
  // Fades in over the first 150 ms, up to 0.8.
  if (elapsed < 151) return static_cast<float>(elapsed) / 150.0f * 0.8f;
  // Fades out over the last 150 ms. For example, with dismissTime 10000 and elapsed 10225, (1 −
  // 75/150) × 0.8 = 0.4.
  if (elapsed > dismissTime + 150) return (1.0f - static_cast<float>(elapsed - 150 - dismissTime) / 150.0f) * 0.8f;
  return 0.8f;
}

float RenderNotifications(int width, int height) {
  // Toasts hang from a point 20 pixels right of the centre and 49 above the bottom.
  const float anchorX = width / 2.0f + 20, anchorY = height - 49.0f;
  float stacked = 0.0f;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < notifications.size();) {
    const ImGuiToast& toast = notifications[i];
    const int elapsed =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - toast.creationTime).count());
    const float opacity = ToastOpacity(elapsed, toast.dismissTime);
    if (opacity < 0.0f) {
      // Skips ++i, because erasing moves the next toast into slot i.
      notifications.erase(notifications.begin() + static_cast<long>(i));
      continue;
    }
    const std::string name = "##TOAST" + std::to_string(i);
    SetNextWindowBgAlpha(opacity);
    // The pivot (0.5, 1) places the toast's bottom centre at the anchor. Each earlier toast's
    // height plus 10 pushes later ones upward.
    SetNextWindowPos(ImVec2(anchorX, anchorY - stacked), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    Begin(name.c_str(), nullptr,
          ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
              ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
              ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    PushTextWrapPos(width / 2.0f);
    bool dismissed = false;
    if (toast.title[0]) {
      TextUnformatted(toast.title);
      // A click on the title or the text dismisses the toast.
      dismissed |= IsItemClicked();
    }
    if (toast.content[0]) {
      if (toast.title[0]) {
        SetCursorPosY(GetCursorPosY() + 5);
        Separator();
      }
      TextUnformatted(toast.content);
      dismissed |= IsItemClicked();
    }
    PopTextWrapPos();
    stacked += GetWindowHeight() + 10;
    End();
    // Removed only after End, so Begin and End stay paired.
    if (dismissed) {
      notifications.erase(notifications.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
  return 0.0f;
}

}  // namespace ImGui

void Editor::ShowProgressWindow() {
  ImGui::SetWindowFontScale(0.85f);
  // Called inside the progress popup and ends it itself with EndPopup.
  if (!engine.saving) PutToProgress();
  if (!engine.progressText.empty()) ImGui::TextUnformatted(engine.progressText.c_str());
  ImGui::ProgressBar(engine.progress, ImVec2(400, 25), "");
  // Closing is requested while the content is still drawn this frame. An apply request hands over
  // to the "Processing in progress..." popup.
  if (!engine.busy || engine.windowResult == kWindowApplyRequested) ImGui::CloseCurrentPopup();
  ImGui::SameLine();
  ImGui::Spacing();
  ImGui::SameLine();
  const ScreenMode mode = engine.screenMode;
  // The scale can be changed from here, but not during a save. In a running batch the popup closes
  // and LoadMainWindow pauses and asks how to go on. A single photo is simply updated.
  if ((mode == kModeSingleImage || mode == kModeRunning) && !engine.saving && ShowResolutionSelector()) {
    if (mode == kModeRunning) {
      ImGui::CloseCurrentPopup();
      resolutionChanged = true;
    } else {
      engine.ReUpdateImage(true);
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(" Cancel ", ImVec2(0, ImGui::GetStyle().FramePadding.y + 24))) {
    engine.windowResult = kWindowCancelled;
    engine.saving = false;
    ImGui::ClearAllNotifications();
    // The result is overwritten in each branch: a running batch only pauses, a standalone photo
    // stays open, and a hosted window closes.
    if (mode == kModeRunning) {
      engine.windowResult = kWindowOpen;
      engine.screenMode = kModePaused;
    } else if (engine.standalone) {
      KeepPhotoAfterCancel();
    } else {
      engine.windowResult = kWindowClosed;
    }
  }
  ImGui::EndPopup();
}

// A stopped run leaves no usable network output, but the photo stays open with the mask it
// showed before the run and every correction painted on it; the next change of a setting
// runs the network again. A run that finished meanwhile, or a cancelled save, keeps its result.
void Editor::KeepPhotoAfterCancel() {
  // The run is stopped first. The cleared output and busy = false then stop LoadMainWindow from
  // reopening the progress popup.
  engine.StopNetProcessing();
  engine.windowResult = kWindowOpen;
  if (!engine.networkResultValid) engine.networkOutput = {};
  engine.busy = false;
  engine.UpdateImage(true, nullptr, false);
}
