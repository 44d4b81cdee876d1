// The " Not happy? " button and its modal window: the remedy, the licence link and the
// submission of the loaded photo, whose outcome becomes a toast.
#include <imgui.h>

#include "browser.h"
#include "editor.h"
#include "photo_submission.h"

namespace {

void SendPhoto(PhotoEngine& engine) {
  online::SubmissionRequest request;
  const image_template<float>& photo = engine.imageHandler.image;
  request.rgb = photo.data;
  request.width = photo.width;
  request.height = photo.height;
  request.channels = photo.numChannels;
  request.email = engine.userEmail;
  request.product = engine.settingsGroup;
  request.endpoint = online::submissionEndpoint(engine.settingsGroup);
  const online::SubmissionToast toast = online::submissionToast(online::submitPhoto(request), engine.productName);
  engine.SetToast(toast.milliseconds, toast.message.c_str(), toast.title.c_str());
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
  if (send) SendPhoto(engine);
  if (send || close) ImGui::CloseCurrentPopup();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::EndPopup();
}
