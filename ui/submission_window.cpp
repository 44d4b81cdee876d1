// The " Not happy? " button and its modal window: the remedy, the licence link and the
// submission of the loaded photo, which runs on a thread of its own (with Cancel) while the
// window goes on drawing; its outcome becomes a toast and closes the window.
#include <imgui.h>

#include "browser.h"
#include "editor.h"
#include "photo_submission.h"

namespace {

// The one submission of the editor. It outlives a closed window: its destructor, at exit,
// cancels the request and waits for it.
online::BackgroundSubmission& submission() {
  static online::BackgroundSubmission running;
  return running;
}

void StartSending(PhotoEngine& engine) {
  online::SubmissionRequest request;
  const image_template<float>& photo = engine.imageHandler.image;
  request.rgb = photo.data;
  request.width = photo.width;
  request.height = photo.height;
  request.channels = photo.numChannels;
  request.email = engine.userEmail;
  request.product = engine.settingsGroup;
  request.endpoint = online::submissionEndpoint(engine.settingsGroup);
  submission().start(request);
}

// True once, in the frame after the request ended, with its toast shown (none after Cancel).
bool ReportWhenDone(PhotoEngine& engine) {
  if (!submission().finished()) return false;
  if (submission().result() == online::kSubmissionCancelled) return true;
  const online::SubmissionToast toast = online::submissionToast(submission().result(), engine.productName);
  engine.SetToast(toast.milliseconds, toast.message.c_str(), toast.title.c_str());
  return true;
}

// While the photo is on its way: a line and Cancel in place of the two buttons.
void ShowSending() {
  ImGui::TextUnformatted("Sending the photo...");
  ImGui::SameLine();
  if (ImGui::Button(" Cancel ")) submission().cancel();
}

}  // namespace

bool NotHappyOffered(Editor& editor) { return editor.engine.ImageLoaded(); }

void ShowNotHappyButton(Editor& editor) {
  const char* caption = editor.engine.notHappyCaption.c_str();
  if (ImGui::Button(caption)) {
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::OpenPopup(caption);
  }
  ImGui::SameLine();
}

void ShowNotHappyWindow(Editor& editor) {
  PhotoEngine& engine = editor.engine;
  if (!ImGui::BeginPopupModal(engine.notHappyCaption.c_str(), nullptr,
                              ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                  ImGuiWindowFlags_AlwaysAutoResize))
    return;
  const ImGuiStyle& style = ImGui::GetStyle();
  if (editor.icons.header) ImGui::Image(editor.icons.header, ImVec2(758, 185));
  ImGui::SetWindowFontScale(0.82f);
  ImGui::TextUnformatted("For better result, you can change the portrait scale at the bottom left of the window.");
  ImGui::TextUnformatted(
      "If you are still unhappy with the result, please send us the photo so we could improve our neural net.");
  ImGui::TextUnformatted("By submitting the photo you are agreeing to our ");
  ImGui::SameLine(ImGui::CalcTextSize(" By submitting the photo you are agreeing to our ").x);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - style.FramePadding.y / 2);
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.1f, 0.1f, 0.1f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.1f, 0.1f, 0.1f, 1.0f));
  if (ImGui::Button("End-User License Agreement."))
    online::openInBrowser(online::licencePageAddress(engine.settingsGroup));
  ImGui::PopStyleColor(2);

  ImGui::Spacing();
  ImGui::Spacing();
  if (ReportWhenDone(engine)) ImGui::CloseCurrentPopup();
  if (submission().running()) {
    ShowSending();
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndPopup();
    return;
  }
  // Right-aligned: both buttons with their frame padding, and the window's own padding.
  const float buttons = ImGui::CalcTextSize(" Send photo ").x + ImGui::CalcTextSize("  Close  ").x +
                        4 * style.FramePadding.x + style.ItemSpacing.x;
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - buttons - style.WindowPadding.x);
  ImGui::PushStyleColor(ImGuiCol_Button, kAccentButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccentHovered);
  const bool send = ImGui::Button(" Send photo ");
  ImGui::PopStyleColor(2);
  ImGui::SameLine();
  const bool close = ImGui::Button("  Close  ");
  if (send) StartSending(engine);
  if (close) ImGui::CloseCurrentPopup();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::EndPopup();
}
