// The main window: one frame, the start screen, the editor's header and footer, the action
// buttons of both modes, the popups that cover the window and the deferred actions.
//
// Sections:
//   1. One frame: LoadWindow, LoadMainWindow
//   2. The editor screen: header, work area, footer
//   3. Action buttons, portrait scale, popups
//   4. About, deferred actions
#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "editor.h"
#include "notifications.h"
#include "photo_creator.h"
#include "settings.h"

namespace {

constexpr ImGuiWindowFlags kPopupFlags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_AlwaysAutoResize;

float TextWidth(const char* text) { return ImGui::CalcTextSize(text).x; }

bool KeyDown(int key) { return key >= 0 && key < 512 && ImGui::GetIO().KeysDown[key]; }

// A button in the accent colours of primary actions.
bool AccentButton(const char* label) {
  ImGui::PushStyleColor(ImGuiCol_Text, kAccentText);
  ImGui::PushStyleColor(ImGuiCol_Button, kAccentButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccentHovered);
  const bool pressed = ImGui::Button(label);
  ImGui::PopStyleColor(3);
  return pressed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 1. One frame
// ---------------------------------------------------------------------------------------------

bool Editor::LoadWindow(int width, int height) {
  // While a save runs, each frame whose counter is a multiple of 60 polls UpdateSave instead of
  // advancing the counter; every other frame only advances it.
  if (engine.saving && frameCounter % 60 == 0)
    engine.UpdateSave(false);
  else
    ++frameCounter;
  LoadMainWindow(width, height);
  // Only kWindowOpen and kWindowApplyRequested keep the window alive. Any other result, such as
  // kWindowApplied set by FooterRow or kWindowClosed set by Cancel, ends busy work and network
  // processing, and the caller gets false.
  const int32_t code = engine.windowResult;
  if (code == kWindowOpen || code == kWindowApplyRequested) return true;
  engine.busy = false;
  engine.StopNetProcessing();
  return false;
}

void Editor::LoadMainWindow(int width, int height) {
  // The slider works in percent and is refreshed from the engine each frame, so an opacity changed
  // elsewhere shows up. For example, alpha 0.35 becomes 35.
  sliderValue = *engine.alphaPtr * 100.0f;
  // During a running batch the error stays flagged. Otherwise it becomes a persistent toast once,
  // because the flag and title are reset here.
  if (engine.errorFlag && engine.screenMode != kModeRunning) {
    engine.errorFlag = false;
    engine.SetToast(kPersistentToast, engine.errorText.c_str(), engine.errorTitle.c_str());
    engine.errorTitle.clear();
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height)));
  // The frame's one full-size, borderless window. NoBringToFrontOnFocus keeps it beneath the
  // popups and toast windows opened from it.
  ImGui::Begin("##MainWindow", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Read once per frame so FooterRow can treat Enter like the Apply button.
  enterPressed = ImGui::IsKeyPressed(keys::kEnter, true) || ImGui::IsKeyPressed(keys::kKeypadEnter, true);

  ShowNotHappyWindow(*this);
  if (ImGui::BeginPopupModal("Resolution Was Changed", nullptr, kPopupFlags | ImGuiWindowFlags_NoScrollWithMouse)) {
    ShowResolutionWasChangedQuestion();
    ImGui::EndPopup();
  }

  const ImGuiStyle& style = ImGui::GetStyle();
  // The thumbnail strip's height, with its two parts truncated separately. For example, text
  // height 22, cell padding 2 and scrollbar 14 give 224 + 14 = 238.
  const int stripHeight =
      static_cast<int>(ImGui::CalcTextSize("Aj").y + 200 + style.CellPadding.y) + static_cast<int>(style.ScrollbarSize);

  // The "###progress" suffix keeps the popup's ID fixed while progressTitle, its visible title,
  // changes.
  const std::string progressId = engine.progressTitle + "###progress";
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // At most one branch runs per frame. An open progress popup takes priority, so the resolution
  // question waits until ShowProgressWindow has closed it.
  if (ImGui::BeginPopupModal(progressId.c_str(), nullptr, kPopupFlags)) {
    ShowProgressWindow();
  } else if (resolutionChanged) {
    // ShowProgressWindow raises this flag when the portrait scale changes during a running batch.
    // The batch is paused and the user is asked how to go on.
    resolutionChanged = false;
    engine.screenMode = kModePaused;
    ImGui::OpenPopup("Resolution Was Changed");
  } else if (engine.busy && engine.windowResult != kWindowApplyRequested) {
    // While an apply waits, "Processing in progress..." stands in for the progress popup.
    ImGui::OpenPopup(progressId.c_str());
  }

  if (engine.ImageLoaded()) {
    ShowMainImageEditor(width, height, stripHeight);
  } else {
    // The start screen, shown when no photo is loaded.
    AboutButton();
    // Centres roughly on the width of the About button.
    const float x = (ImGui::GetWindowWidth() - TextWidth("  About  ") - style.ItemSpacing.x) / 2;
    const float windowHeight = ImGui::GetWindowHeight();
    if (engine.screenMode == kModeSingleImage) {
      ImGui::SetCursorPos(ImVec2(x, windowHeight / 2));
      // The file dialog is not run inside the frame. PostWindowRender runs it after rendering.
      if (ImGui::Button("  Select Image  ")) deferredAction = kAddImagesAction;
    } else if (engine.screenMode == kModeListReady || engine.screenMode == kModePaused) {
      // The line is moved left by the start button's width so that the text and button together
      // sit near the centre. The vertical offset is a fifth of the height above the middle: for a
      // height of 960, 480 − 200 = 280.
      ImGui::SetCursorPos(ImVec2(x - TextWidth(" Start Processing "), windowHeight / 2 - windowHeight / 4.8f));
      ImGui::TextUnformatted("Choose a photo to adjust the settings or ");
      ImGui::SameLine();
      ShowBatchStartButton(*this);
    }
  }
  // The batch menu and thumbnails are drawn in both screens, so the strip stays visible while a
  // photo from the list is edited.
  if (engine.screenMode == kModeListReady || engine.screenMode == kModePaused || engine.screenMode == kModeFinished)
    ShowBatchMenu(*this, stripHeight);
  ShowBatchImages(*this, width, height, stripHeight);

  // Toasts are drawn last so they appear above everything else in the frame. Their rounding and
  // background are pushed only around this call and popped in reverse order.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.16862746f, 0.16862746f, 0.16862746f, 0.39215687f));
  ImGui::RenderNotifications(static_cast<int>(ImGui::GetWindowWidth()), static_cast<int>(ImGui::GetWindowHeight()));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::End();
}

// ---------------------------------------------------------------------------------------------
// 2. The editor screen
// ---------------------------------------------------------------------------------------------

void Editor::ShowMainImageEditor(int width, int height, int stripHeight) {
  ImGui::SetWindowFontScale(1.0f);
  ImGui::Spacing();
  HeaderRow();
  ImGui::Spacing();
  ImGui::Spacing();
  ImGui::Spacing();
  // The header's bottom edge is kept so the tools, right-hand buttons and image all start at the
  // same height.
  const ImVec2 workArea = ImGui::GetCursorPos();
  ToolsButtons();
  ImGui::SetCursorPosY(workArea.y);
  const ImGuiStyle& style = ImGui::GetStyle();
  const bool batchMode = engine.screenMode != kModeSingleImage;
  // In batch mode the thumbnail strip is subtracted so the work area stops above it.
  const int strip = batchMode ? stripHeight : 0;
  RightButtons(static_cast<int>(3 * style.ScrollbarSize - 20),
               static_cast<int>(height - ImGui::GetCursorPosY() - 55 - strip));
  // The images are drawn last, from the saved corner, after both button columns.
  ImGui::SetCursorPos(workArea);
  ShowImages(static_cast<int>(width - 3 * style.ScrollbarSize), height - strip);
  FooterRow(width, height, stripHeight);
}

void Editor::HeaderRow() {
  // The original photo shows while the button is clicked or held, or while Space is down.
  if (showOriginalButton) {
    const bool held = ImGui::IsKeyDown(keys::kSpace);
    if (originalView) {
      // These colours are pushed only while originalView is set. originalView is assigned only
      // after the pop, so the push and the pop always agree.
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.9f, 0.9f, 0.9f, 0.65f));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.023f, 0.388f, 0.858f, 0.95f));
    }
    const bool pressed = ImGui::Button("Original");
    const bool active = ImGui::IsItemActive();
    if (originalView) ImGui::PopStyleColor(2);
    // The tooltip appears only while hovering without pressing.
    if (ImGui::IsItemHovered() && !pressed && !active) ImGui::SetTooltip("Hold to view original photo");
    originalView = pressed || active || held;
    ImGui::SameLine();
  }
  PutToHeader();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Half the window, minus room for the layer checkbox label on the right.
  const int sliderWidth = static_cast<int>(ImGui::GetWindowWidth() / 2 - TextWidth(engine.layerLabel.c_str()));
  ImGui::SameLine();
  // Shows the label and the percentage with no decimals, for example "Opacity: 35".
  const std::string format = engine.firstSliderLabel + ": %.0f";
  const float before = sliderValue;
  const bool changed = SliderFloatWithDefault(sliderWidth, engine.sliderDefaults[0] * 100.0f, "##alpha", &sliderValue,
                                              0.0f, engine.maxAlpha, format.c_str(), nullptr, nullptr);
  DisableTranslate();
  // Either the widget's own report or a changed value counts as a change. SetAlpha is called only
  // when the fraction really differs.
  if (changed || sliderValue != before) {
    // FooterRow later takes this flag with exchange, so SettingsChanged runs once per change.
    engine.sliderChanged = true;
    if (sliderValue / 100.0f != *engine.alphaPtr) engine.SetAlpha(sliderValue / 100.0f);
  }
  if (!engine.standalone && engine.bindLayerFlag && !engine.layerLabel.empty()) {
    // Right-aligns the checkbox: the width minus its square (one frame height), its label and the
    // display padding.
    ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::GetFrameHeight() - TextWidth(engine.layerLabel.c_str()) -
                    style.DisplayWindowPadding.x);
    ImGui::Checkbox(engine.layerLabel.c_str(), engine.layerFlagPtr);
  }
}

// The skin-type combo of the skin-mask engine and its edges switch.
void Editor::PutToHeader() {
  ImGui::Spacing();
  ImGui::SameLine();
  ComboboxSkinType(*engine.skinTypePtr);
  // The edges switch exists only when the engine is a PhotoCreator. It edits a copy so the change
  // goes through SetPhotoEdges.
  if (auto* creator = dynamic_cast<PhotoCreator*>(&engine)) {
    ImGui::SameLine();
    bool photoEdges = creator->photoEdges;
    if (ImGui::Checkbox("Photo edges", &photoEdges)) creator->SetPhotoEdges(photoEdges);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("The mask's edges follow the photo's own edges");
  }
  ImGui::SameLine();
  ImGui::Spacing();
}

void Editor::ComboboxSkinType(int& type) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Skin:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110);
  // Four entries. A type outside 0..3 shows an empty preview instead of indexing past skinItems.
  const char* preview = type >= 0 && type < 4 ? skinItems[type] : "";
  if (ImGui::BeginCombo("##Skin", preview)) {
    for (int i = 0; i < 4; ++i) {
      const bool selected = i == type;
      // Selecting any entry, even the current one, assigns it and calls SettingsChanged.
      if (ImGui::Selectable(skinItems[i], selected)) {
        type = i;
        SettingsChanged();
      }
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
}

void Editor::FooterRow(int width, int height, int stripHeight) {
  (void)stripHeight;
  (void)height;
  const ImGuiStyle& style = ImGui::GetStyle();
  if (engine.screenMode == kModeSingleImage)
    ImGui::SetCursorPosY(ImGui::GetWindowHeight() - style.DisplayWindowPadding.y - 16);
  AboutButton();
  // Runs the change raised by the header slider, then clears the flag so it is handled once.
  if (engine.sliderChanged.exchange(false)) SettingsChanged();

  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
  // A new portrait scale makes the old network output useless. It is marked invalid, the model is
  // reloaded and the network is run again.
  if (ShowResolutionSelector()) {
    engine.networkResultValid = false;
    engine.StopNetProcessing();
    engine.LoadModel(OpenCL, true);
    engine.StartNetProcessingInThread();
  }

  ZoomButtons();

  if (engine.standalone) {
    ShowBatchInterface();
  } else {
    // Reserves room at the right for the optional caption button and the item spacings between the
    // buttons.
    const float r = NotHappyOffered(*this) ? TextWidth(engine.notHappyCaption.c_str()) + 4 * style.ItemSpacing.x
                                           : 3 * style.ItemSpacing.x;
    ImGui::SameLine(width - r - TextWidth(" Apply ") - TextWidth(" Cancel ") - style.DisplayWindowPadding.x);
    if (NotHappyOffered(*this)) {
      ShowNotHappyButton(*this);
      ImGui::SameLine();
    }
    if (ImGui::BeginPopupModal("ProgressApply", nullptr, kPopupFlags | ImGuiWindowFlags_NoTitleBar)) {
      ImGui::TextUnformatted("Processing in progress...");
      ImGui::EndPopup();
    }
    // Apply and Enter only request the apply. The request is finished in the block below once the
    // work is idle.
    if (AccentButton(" Apply ") || enterPressed) engine.windowResult = kWindowApplyRequested;
    // Stays true across frames. Each frame keeps the "Processing in progress..." popup open until
    // the engine is idle. kWindowApplied then makes LoadWindow return false.
    if (engine.windowResult == kWindowApplyRequested) {
      ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
      if (!ImGui::IsPopupOpen("ProgressApply")) ImGui::OpenPopup("ProgressApply");
      // Ready when no network run is pending and the last composition is done; a run that
      // failed or was cancelled leaves nothing to wait for, and the host's own output step
      // then reports what it can make.
      if (engine.runningCount == 0 && !engine.busy) engine.windowResult = kWindowApplied;
    }
  }
  ImGui::SameLine(width - TextWidth(" Cancel") - style.DisplayWindowPadding.x - style.ItemSpacing.x);
  // In standalone mode, Cancel closes the photo and returns to the start screen. In hosted mode it
  // sets kWindowClosed, which ends LoadWindow.
  if (ImGui::Button(" Cancel ")) {
    ImGui::ClearAllNotifications();
    if (engine.standalone)
      CloseImage();
    else
      engine.windowResult = kWindowClosed;
  }
}

void Editor::SettingsChanged() {
  // The network runs only when no valid output exists, no run is pending and a photo is loaded.
  // Otherwise the current output is composed again with the new settings.
  if (!engine.networkResultValid && engine.runningCount == 0 && engine.ImageLoaded())
    engine.StartNetProcessingInThread();
  else
    engine.UpdateImage(true, nullptr, false);
}

// Standalone Cancel: back to the start screen; the opacities survive for the next image.
void Editor::CloseImage() {
  // Read before ClearImageData and written back after it, so the next image opens with the same
  // opacities.
  const float alpha = *engine.alphaPtr, secondAlpha = *engine.secondAlphaPtr;
  engine.ClearImageData();
  engine.SetAlpha(alpha);
  engine.SetSecondAlpha(secondAlpha);
}

// ---------------------------------------------------------------------------------------------
// 3. Action buttons, portrait scale, popups
// ---------------------------------------------------------------------------------------------

void Editor::ShowBatchInterface() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::GetWindowWidth();
  if (engine.screenMode == kModeSingleImage) {
    // Reserves room for the optional caption and the spacing between up to four buttons, so the
    // row ends at the right padding.
    const float r = NotHappyOffered(*this) ? TextWidth(engine.notHappyCaption.c_str()) + 6 * style.ItemSpacing.x
                                           : 4 * style.ItemSpacing.x;
    ImGui::SameLine(width - r - TextWidth(" Save ") - TextWidth(" Save As ") - TextWidth(" Cancel ") -
                    style.DisplayWindowPadding.x);
    if (NotHappyOffered(*this)) {
      ShowNotHappyButton(*this);
      ImGui::SameLine();
    }
    // Both saves are deferred to PostWindowRender, which may open a file dialog.
    if (ImGui::Button(" Save ")) deferredAction = kSaveAction;
    ImGui::SameLine();
    if (ImGui::Button(" Save As ")) deferredAction = kSaveAsAction;
    return;
  }
  if (engine.screenMode == kModeListReady || engine.screenMode == kModePaused) ShowBatchStartButton(*this);
}

bool Editor::ShowResolutionSelector() {
  // SameLine is applied even when the feature is off, so the zoom buttons stay on the footer row.
  ImGui::SameLine();
  if (!engine.autoScaleFeature) return false;
  return RadioFaceSize();
}

bool Editor::RadioFaceSize() {
  const ImVec4 active(1.0f, 1.0f, 1.0f, 0.3f), inactive(0.2f, 0.2f, 0.2f, 0.6f);
  int& choice = *engine.portraitChoicePtr;
  const int before = choice;
  bool clicked = false;

  // "Auto": the icon of the current estimate and the text, in one framed button.
  const float estimate = engine.faceSizeEstimate;
  // Picks an icon for the estimate. For example, 0.3 gives 0, 0.2 gives 1 and 0.05 gives 2, while
  // anything up to 0.001 gives 3, the icon loaded from "noface".
  const int iconIndex = estimate > 0.25f ? 0 : estimate > 0.14f ? 1 : estimate > 0.001f ? 2 : 3;
  const ImVec2 textSize = ImGui::CalcTextSize(" Auto ");
  // The icon is 24 pixels and sits beside the text, with a 4-pixel margin. For example, text of
  // 50×22 gives a 78×28 button.
  const ImVec2 size(24 + textSize.x + 4, std::max(24.0f, textSize.y) + 4);
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  // The invisible button handles the click and hover. The draw list then paints the frame, icon
  // and text over the same rectangle. Choice 0 means automatic.
  if (ImGui::InvisibleButton("##auto", size)) {
    SwitchModelRevision();
    clicked = true, choice = 0;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Automatic human scale detection");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(corner, ImVec2(corner.x + size.x, corner.y + size.y),
                      ImGui::GetColorU32(choice == 0 ? active : inactive),
                      std::min(2.0f, ImGui::GetStyle().FrameRounding));
  draw->AddImage(icons.face[iconIndex], ImVec2(corner.x + 2, corner.y + (size.y - 24) / 2),
                 ImVec2(corner.x + 26, corner.y + (size.y + 24) / 2));
  draw->AddText(ImVec2(corner.x + 26, corner.y + (size.y - textSize.y) / 2), ImGui::GetColorU32(ImGuiCol_Text),
                " Auto ");

  static const char* const kTips[3] = {"Close-up portrait", "Half-length portrait", "Full-length portrait"};
  for (int i = 0; i < 3; ++i) {
    ImGui::SameLine();
    // The ID push keeps the three buttons apart even though they reuse icon textures.
    ImGui::PushID(i);
    if (ImGui::ImageButton(icons.face[i], ImVec2(24, 24), ImVec2(0, 0), ImVec2(1, 1), 2,
                           choice == i + 1 ? active : inactive)) {
      SwitchModelRevision();
      clicked = true;
      choice = i + 1;
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kTips[i]);
    ImGui::PopID();
  }
  // The choice before a click is remembered so "Cancel the change" can restore it.
  if (clicked) previousPortraitChoice = before;

  engine.ReadScaleFactor();
  bool changed = false;
  // A click counts only if it changes the network's downscale or calls for a different model
  // revision. Without a click, the factor is still refreshed from the current scale.
  if (clicked)
    changed = engine.networkFactor != engine.CalcNetDownscaleK(engine.scaleBase) ||
              engine.loadedModelMarker != engine.wantedModelRevision;
  engine.networkFactor = engine.CalcNetDownscaleK(engine.scaleBase);
  // A scale that moved since the last frame also counts. The callers then rerun or reload the
  // network.
  const bool scaleMoved = engine.scaleFactor != engine.previousScaleFactor;
  engine.previousScaleFactor = engine.scaleFactor;
  return scaleMoved || changed;
}

bool Editor::SwitchModelRevision() {
  unsigned held = 0;
  // The digit keys 0 to 6 held during the click become a bit mask. For example, holding 2 and 5
  // gives 4 + 32 = 36.
  for (int digit = 0; digit <= 6; ++digit)
    if (KeyDown(keys::kDigit0 + digit)) held |= 1u << digit;
  return engine.SwitchModelRevision(held);
}

void Editor::ShowResolutionWasChangedQuestion() {
  if (ImGui::Button(" Start over again ")) {
    // Restarts the batch from the first photo. Resume keeps the statuses, and the mode stays
    // paused as LoadMainWindow left it.
    engine.ResetBatchStatuses();
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(" Resume ")) ImGui::CloseCurrentPopup();
  ImGui::SameLine();
  if (ImGui::Button(" Cancel the change ")) {
    *engine.portraitChoicePtr = previousPortraitChoice;
    ImGui::CloseCurrentPopup();
  }
}

// ---------------------------------------------------------------------------------------------
// 4. About, deferred actions
// ---------------------------------------------------------------------------------------------

void Editor::AboutButton() {
  if (!ImGui::Button("  About  ")) return;
  // Clears the other toasts first so the About text, shown for 60 seconds, stands alone.
  ImGui::ClearAllNotifications();
  const std::string text = engine.productName + engine.versionSuffix + "\nDevice used:\n" + GetAboutMessage();
  engine.SetToast(60000, text.c_str(), "About this software");
}

std::string Editor::GetAboutMessage() {
  std::string device = "No data", model = "No data";
  size_t modelBytes = 0;
  if (!engine.wrappers.empty() && engine.wrappers[0]) {
    // The buffer starts zeroed, so if the engine writes nothing the text stays "No data".
    char information[1000] = {};
    int count = 0;
    engine.wrappers[0]->getNNEngineInformation(engine.productName, information, &count);
    if (information[0]) device = information;
    const std::string modelText = engine.wrappers[0]->getModelInformation();
    if (!modelText.empty()) model = modelText;
  }
  if (!engine.modelData.empty()) modelBytes = engine.modelData[0].size();
  const std::string group = engine.settingsGroup;
  // Model memory is reported in thousands of bytes, rounded down. For example, 2,345,678 bytes
  // shows as <2345K>. Each registry value falls back to "0".
  return device + "\n" + "Model memory: <" + std::to_string(modelBytes / 1000) + "K> (" + model + ")\n" +
         "Conv2D version: <1024>\n" + "GUI GPU disable <" + getFromReg(group, "DISABLE_GPU", "0") + ">\n" +
         "GPU device index <" + getFromReg(group, "ailayersFlags", "0") + ">\n";
}

std::string Editor::RetouchedPath(const std::string& source) {
  namespace fs = std::filesystem;
  const fs::path path(source);
  std::string extension = path.extension().string();
  // The extension is lowercased, so ".TIFF" stays ".tiff". Any other type is saved as PNG.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string kept = extension == ".tif" || extension == ".tiff" ? extension : ".png";
  // For example, "/photos/Beach.JPG" becomes "/photos/Retouched/Beach_retouched.png".
  return (path.parent_path() / "Retouched" / (path.stem().string() + "_retouched" + kept)).string();
}

namespace {
bool FileExists(const std::string& path) {
  // The error_code overload does not throw. A lookup that fails reads as a missing file.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}
}  // namespace

void Editor::OpenPhoto(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    engine.SetToast(10000, (path + " is a folder. Drop photo files (JPEG, PNG, TIFF or BMP).").c_str(), "Can't open");
    return;
  }
  // Files that are not photos at all are turned away before the open photo is closed.
  if (!FileExists(path)) {
    engine.SetToast(10000, (path + ": no such file").c_str(), "Can't open");
    return;
  }
  // FreeImage detects the type from the file's contents. Anything it cannot identify is rejected
  // before LoadImageFromFile touches the open photo.
  if (FreeImage_GetFileType(path.c_str(), 0) == FIF_UNKNOWN) {
    engine.SetToast(10000, (path + " is not a photo (JPEG, PNG, TIFF or BMP).").c_str(), "Can't open");
    return;
  }
  engine.LoadImageFromFile(path);
  if (engine.ImageLoaded()) return;
  std::string why = engine.imageHandler.GetLoadError();
  if (why.empty()) why = "the file is not a photo this program can read";
  engine.SetToast(10000, (path + ": " + why).c_str(), "Can't open");
  // The failure is already shown as a toast here. The engine's flag and title are cleared so
  // LoadMainWindow does not show it a second time.
  engine.errorFlag = false;
  engine.errorTitle.clear();
}

void Editor::PostWindowRender() {
  if (!pathToOpen.empty()) {
    // The moved-from string is cleared explicitly so the same path is not opened again on the next
    // frame.
    const std::string path = std::move(pathToOpen);
    pathToOpen.clear();
    OpenPhoto(path);
  }
  const int action = deferredAction;
  // Reset before running the action so each button click runs it once.
  deferredAction = kNoAction;
  switch (action) {
    case kSaveAction:
    case kSaveAsAction: {
      if (!engine.ImageLoaded() || engine.currentFile.empty()) return;
      std::string target = RetouchedPath(engine.currentFile);
      bool maskOnly = false;
      // Save As starts its dialog at the default path and may switch to saving the mask alone. An
      // empty result means no file was chosen.
      if (action == kSaveAsAction) target = ChooseSavePath(*this, target, maskOnly);
      if (target.empty()) return;
      // The mask goes into the alpha channel, so a full save needs a file type that can hold one.
      if (!maskOnly && !outputHoldsAlpha(target)) {
        engine.SetToast(30000,
                        (target + ": this file type cannot hold the mask as alpha. Choose .png or .tif, or " +
                         "save the mask alone.")
                            .c_str(),
                        "Saving failed!");
        return;
      }
      std::error_code ec;
      // Makes the "Retouched" folder, or the chosen one, when needed. An existing folder is not an
      // error.
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      if (ec) {
        engine.SetToast(30000, ("Can't create the folder for " + target + ": " + ec.message()).c_str(),
                        "Saving failed!");
        return;
      }
      engine.SaveImage(target, action == kSaveAsAction, maskOnly, nullptr);
      return;
    }
    case kAddImagesAction: AddImages(*this); return;
    case kChooseOutputFolderAction: ChooseBatchOutputFolder(*this); return;
    default: return;
  }
}
