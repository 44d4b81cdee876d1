// The batch list in the editor: the start/resume button, the batch menu, the thumbnail strip
// with statuses and deletion, the open-file dialog and dropped files, the Save As dialog.
//
// Sections:
//   1. Each frame: toasts from the batch threads, the run's progress, thumbnail textures
//   2. Start button and batch menu
//   3. The thumbnail strip
//   4. Dialogs and drops
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "editor.h"
#include "file_dialog.h"
#include "notifications.h"
#include "window_shell.h"

namespace {

// Used for a strip button's normal, hovered and active colours alike, so the strip's buttons never
// change colour when the mouse is over them or presses them.
const ImVec4 kStripButton(0.1f, 0.1f, 0.1f, 1.0f);
// Text in the strip is drawn at 0.65 of the normal size; a status label inside a thumbnail's child
// window undoes it with 1 / 0.65.
constexpr float kStripFontScale = 0.65f;

// Width of the text in the current font; the button rows are placed by subtracting such widths
// from the window width.
float TextWidth(const char* text) { return ImGui::CalcTextSize(text).x; }

// ---------------------------------------------------------------------------------------------
// 1. Each frame
// ---------------------------------------------------------------------------------------------

void UploadThumbnails(PhotoEngine& engine) {
  // Without a texture callback or a GPU device nothing is uploaded and the pixels stay, so a later
  // frame can still make the texture. The batch lock is held for the whole loop.
  const WindowShell& shell = windowShell();
  if (!shell.createTexture || !engine.gpuDevice) return;
  std::lock_guard<std::mutex> lock(engine.batch.mutex);
  for (BatchImage& entry : engine.batch.images) {
    // Skips entries that already have a texture and entries whose pixels have not arrived yet.
    if (entry.thumbnail || entry.pixels.empty()) continue;
    std::vector<float> rgba(entry.pixels.size());
    // Bytes become floats in [0, 1]: 255 gives 1.0 and 128 about 0.502.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = entry.pixels[i] / 255.0f;
    shell.createTexture(engine.gpuDevice, &entry.thumbnail, rgba.data(), entry.width, entry.height);
    // The pixels are released only once a texture exists, so a failed upload is retried next
    // frame; swapping with an empty vector gives the memory back, which clear() would not.
    if (entry.thumbnail) std::vector<uint8_t>().swap(entry.pixels);
  }
}

// Photos that could not be read or processed share one toast, rewritten as more come, so a
// folder of broken files never buries the list's own buttons under a toast each.
constexpr char kProblemsTitle[] = "Photos that could not be processed";
// At most this many problem lines appear; the rest are only counted.
constexpr size_t kProblemsListed = 3;
// A longer line is cut to 77 bytes plus "...", 80 in all.
constexpr size_t kProblemLineBytes = 80;

// The heading counts distinct paths; the lines follow the order in which paths first failed. With
// 5 problems: "5 photos could not be read or processed:", three lines, then "... and 2 more.".
std::string ProblemsText(const std::map<std::string, std::string>& problems, const std::vector<std::string>& order) {
  std::string text = std::to_string(problems.size()) + (problems.size() == 1 ? " photo" : " photos") +
                     " could not be read or processed:";
  for (size_t i = 0; i < std::min(order.size(), kProblemsListed); ++i) {
    // The file's name stands for its path: the toast stays a few lines high.
    const std::string& path = order[i];
    std::string line = problems.at(path);
    const std::string name = batchFileName(path);
    // Each occurrence of the full path becomes the bare file name; the search resumes past the
    // inserted name, so the replaced text is not searched again.
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + name.size()))
      line.replace(at, path.size(), name);
    if (line.size() > kProblemLineBytes) line = line.substr(0, kProblemLineBytes - 3) + "...";
    text += "\n" + line;
  }
  if (order.size() > kProblemsListed) text += "\n... and " + std::to_string(order.size() - kProblemsListed) + " more.";
  return text;
}

// The toast is found by its title and only its text is rewritten; if none is showing, for example
// after it was closed, a new persistent one is made.
void ShowProblemsToast(PhotoEngine& engine, const std::string& text) {
  for (ImGuiToast& toast : ImGui::notifications)
    if (std::strcmp(toast.title, kProblemsTitle) == 0) {
      toast.set_content(text.c_str());
      return;
    }
  engine.SetToast(kPersistentToast, text.c_str(), kProblemsTitle);
}

// Drains the messages the batch threads queued since the last frame. A message with an empty path
// concerns the whole run and gets its own toast each time.
void ReportBatchMessages(PhotoEngine& engine) {
  bool changed = false;
  BatchReport& report = engine.batch.report;
  for (BatchMessage& message : engine.TakeBatchMessages()) {
    if (message.path.empty()) {  // about the whole run
      engine.SetToast(kPersistentToast, message.text.c_str(), (engine.productName + " Error").c_str());
      continue;
    }
    // A path is added to the order only on its first message; a later message replaces its text
    // but keeps its place.
    if (!report.problems.count(message.path)) report.order.push_back(message.path);
    report.problems[message.path] = std::move(message.text);
    changed = true;
  }
  // The shared toast is rebuilt at most once per frame, and only when a problem came in.
  if (changed) ShowProblemsToast(engine, ProblemsText(report.problems, report.order));
  // An empty summary means the run has not reported finishing.
  const std::string summary = engine.TakeBatchSummary();
  if (!summary.empty()) engine.SetToast(kPersistentToast, summary.c_str(), "Batch finished");
}

// Runs at the start of each strip frame: it hands the engine the texture releaser, reports
// messages, stops or joins the run when needed, copies progress and uploads thumbnails.
void SyncWithBatchThreads(PhotoEngine& engine) {
  engine.thumbnailReleaser = windowShell().releaseTexture;
  ReportBatchMessages(engine);
  // The progress popup's Cancel and "Resolution Was Changed" leave mode 3: pause the run; a run
  // that has ended is joined here as well.
  if (engine.screenMode != kModeRunning && engine.batch.run.joinable()) engine.StopBatching();
  // Progress is copied only while running, so a paused run keeps its last status text.
  if (engine.screenMode == kModeRunning) {
    const BatchProgress progress = engine.GetBatchProgress();
    engine.progressText = progress.statusText;
    engine.progress = progress.fraction;
  }
  UploadThumbnails(engine);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 2. Start button and batch menu
// ---------------------------------------------------------------------------------------------

void ShowBatchStartButton(Editor& editor) {
  PhotoEngine& engine = editor.engine;
  // The "##batching" suffix is part of the ID, not the visible label.
  const bool paused = engine.screenMode == kModePaused;
  const char* label = paused ? " Resume ##batching" : " Start Processing ";
  // With an image open the button goes at the right end, leaving room for Cancel; the paused width
  // is measured on " Resume " because CalcTextSize by default also counts the text after "##".
  if (engine.ImageLoaded()) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SameLine(ImGui::GetWindowWidth() - TextWidth(" Cancel ") - 2 * style.DisplayWindowPadding.x -
                    TextWidth(paused ? " Resume " : label));
  }
  ImGui::PushStyleColor(ImGuiCol_Text, kAccentText);
  ImGui::PushStyleColor(ImGuiCol_Button, kAccentButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccentHovered);
  const bool pressed = ImGui::Button(label);
  // Pops exactly the three colours pushed above.
  ImGui::PopStyleColor(3);
  if (pressed) engine.StartBatching();
}

namespace {

// The row above the batch menu on the list screen: what the run applies besides the slider
// and the portrait scale (the skin type), where it writes and whether it replaces results.
void ShowBatchRunOptions(Editor& editor) {
  PhotoEngine& engine = editor.engine;
  editor.ComboboxSkinType(*engine.skinTypePtr);
  ImGui::SameLine(0, 24);
  // Works on a copy; the engine's flag is written only when the checkbox reports a change.
  bool overwrite = engine.batch.overwrite;
  if (ImGui::Checkbox("Overwrite existing results", &overwrite)) engine.batch.overwrite = overwrite;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Off: a photo whose result is already there is skipped (\"Already exists\")");
  ImGui::SameLine(0, 24);
  // An empty folder means results go beside each photo; "Beside the Photos" sets it back to empty.
  const std::string folder = engine.BatchOutputFolder();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(folder.empty() ? "Results: Retouched beside each photo" : ("Results: " + folder).c_str());
  ImGui::SameLine();
  // The folder dialog is not opened during drawing; the request is left in deferredAction.
  if (ImGui::Button(" Output Folder... ")) editor.deferredAction = kChooseOutputFolderAction;
  if (!folder.empty()) {
    ImGui::SameLine();
    if (ImGui::Button(" Beside the Photos ")) engine.SetBatchOutputFolder("");
  }
}

}  // namespace

void ShowBatchMenu(Editor& editor, int stripHeight) {
  PhotoEngine& engine = editor.engine;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::GetWindowWidth();
  // The slider row sits 48 pixels plus the strip's height above the bottom; the options row goes
  // one frame height above it.
  const float rowY = ImGui::GetWindowHeight() - static_cast<float>(stripHeight) - 48 + 1.5f * style.FramePadding.y;
  if (!engine.ImageLoaded()) {
    ImGui::SetCursorPosY(rowY - ImGui::GetFrameHeightWithSpacing());
    ShowBatchRunOptions(editor);
  }
  ImGui::SetCursorPosY(rowY);
  if (!engine.ImageLoaded()) {
    editor.PutSecondSlider();
    const std::string format = engine.firstSliderLabel + ": %.0f";
    // The slider works in percent: its default is sliderDefaults[0] × 100 and a value of 50 sets
    // alpha 0.5.
    if (SliderFloatWithDefault(static_cast<int>(width / 4.5f), engine.sliderDefaults[0] * 100.0f, "##alpha",
                               &editor.sliderValue, 0.0f, engine.maxAlpha, format.c_str(), nullptr, nullptr)) {
      engine.SetAlpha(editor.sliderValue / 100.0f);
      engine.sliderChanged = true;
    }
    ImGui::SameLine();
    editor.ShowResolutionSelector();
  }
  // Right-aligns "Add Images" and "Clear List"; with an image open and no run going, it also
  // leaves room for the start or resume button and Cancel.
  float x = width - TextWidth("  Add Images  ") - TextWidth(" Clear List ") - 2 * style.ItemSpacing.x -
            2 * style.DisplayWindowPadding.x;
  if (engine.ImageLoaded() && engine.screenMode != kModeRunning)
    x -= TextWidth(engine.screenMode == kModeListReady ? " Start Processing " : " Resume ") + TextWidth(" Cancel ") +
         2 * style.ItemSpacing.x;
  ImGui::SameLine(x);
  if (ImGui::Button("  Add Images  ")) editor.deferredAction = kAddImagesAction;
  ImGui::SameLine();
  // Clearing empties the batch, goes back to single-image mode and drops the loaded image's data.
  if (ImGui::Button(" Clear List ")) {
    engine.ClearBatching();
    engine.screenMode = kModeSingleImage;
    engine.ClearImageData();
  }
}

// ---------------------------------------------------------------------------------------------
// 3. The thumbnail strip
// ---------------------------------------------------------------------------------------------

namespace {

// Actions picked up while the list is drawn under its lock; they are applied only after the loop
// and the lock end, so the list is not changed while it is being walked.
struct StripActions {
  // -1 means no deletion; if several icons were clicked in one frame, the last one wins.
  int deleteIndex = -1;
  std::string open;
};

// Other statuses give nullptr, and then no label is drawn.
const char* StatusText(int32_t status) {
  switch (status) {
    case kBatchAlreadyExists: return "Already exists";
    case kBatchCompleted: return "Completed";
    case kBatchFailed: return "Failed";
    default: return nullptr;
  }
}

// Name and, while the list may be edited, the delete icon; true when the icon was clicked. The
// thumbnail follows right below, so all of it fits the strip.
bool DrawBatchImageHeader(Editor& editor, int index, const BatchImage& entry) {
  const ScreenMode mode = editor.engine.screenMode;
  bool clicked = false;
  // The index in the table's ID keeps each entry's table separate.
  if (ImGui::BeginTable(("##header" + std::to_string(index)).c_str(), 2)) {
    // Name column plus the 20-pixel delete column together match the thumbnail's width.
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, static_cast<float>(entry.width - 20));
    ImGui::TableSetupColumn("delete", ImGuiTableColumnFlags_WidthFixed, 20.0f);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(entry.name.c_str());
    ImGui::TableNextColumn();
    if (mode == kModeListReady || mode == kModePaused) {
      // Every delete button has the same label or image, so the index gives each one its own ID.
      ImGui::PushID(index);
      // Uses the remove icon when it is loaded, otherwise a text "x" button of the same 20×20
      // size.
      clicked = editor.icons.remove
                    ? ImGui::ImageButton(editor.icons.remove, ImVec2(20, 20), ImVec2(0, 0), ImVec2(1, 1), 0)
                    : ImGui::Button("x", ImVec2(20, 20));
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  return clicked;
}

void DrawBatchImage(Editor& editor, int index, const BatchImage& entry, int stripHeight, bool& anyLoading,
                    StripActions& actions) {
  // An entry without a thumbnail takes no space; it only makes the strip show "Loading...".
  if (!entry.HasThumbnail()) {
    anyLoading = true;
    return;
  }
  const ScreenMode mode = editor.engine.screenMode;
  if (index > 0) ImGui::SameLine();
  // The child is as tall as the strip minus the scrollbar, so the horizontal scrollbar does not
  // cover it.
  ImGui::BeginChild(
      ("##child" + std::to_string(index)).c_str(),
      ImVec2(static_cast<float>(entry.width), static_cast<float>(stripHeight) - ImGui::GetStyle().ScrollbarSize), false,
      ImGuiWindowFlags_NoScrollbar);
  if (DrawBatchImageHeader(editor, index, entry)) actions.deleteIndex = index;
  const ImVec2 size(static_cast<float>(entry.width), static_cast<float>(entry.height));
  // Finished photos (completed or already existing) are drawn faded at 0.3 alpha.
  const bool done = entry.status == kBatchAlreadyExists || entry.status == kBatchCompleted;
  if (entry.thumbnail)
    ImGui::Image(entry.thumbnail, size, ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, done ? 0.3f : 1.0f));
  else
    ImGui::Dummy(size);  // pixels made, texture not yet (no window)
  // Clicking a thumbnail opens it only while the list can be edited; the path is applied after
  // drawing.
  if (ImGui::IsItemClicked() && (mode == kModeListReady || mode == kModePaused)) actions.open = entry.path;
  if (entry.status == kBatchFailed && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", entry.error.c_str());
  if (const char* status = StatusText(entry.status)) {
    ImGui::SameLine();
    // After SameLine the cursor is at the thumbnail's right edge; going back half the width and
    // then 50 more places the label near the middle, e.g. 160 wide: back 80 + 50.
    const float x = ImGui::GetCursorPosX() - static_cast<float>(entry.width) / 2 - 50;
    ImGui::SetCursorPos(ImVec2(x, static_cast<float>(stripHeight) / 2 - 5));
    // A child's font scale multiplies the strip's 0.65: this gives the normal size.
    ImGui::SetWindowFontScale(1.0f / kStripFontScale);
    ImGui::TextUnformatted(status);
    ImGui::SetWindowFontScale(1.0f);
  }
  ImGui::EndChild();
}

}  // namespace

void ShowBatchImages(Editor& editor, int width, int height, int stripHeight) {
  PhotoEngine& engine = editor.engine;
  SyncWithBatchThreads(engine);
  // Outside the list modes nothing is drawn; an emptied list falls back to single-image mode
  // unless a run is still going.
  if (engine.screenMode == kModeSingleImage) return;
  if (engine.BatchCount() == 0) {
    if (engine.screenMode != kModeRunning) engine.screenMode = kModeSingleImage;
    return;
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  // The strip sits at the bottom of the window, raised by half the window padding.
  ImGui::SetCursorPos(ImVec2(0, static_cast<float>(height - stripHeight) - style.DisplayWindowPadding.y / 2));
  ImGui::BeginChild("##showbatchimages", ImVec2(static_cast<float>(width), static_cast<float>(stripHeight)), false,
                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_AlwaysHorizontalScrollbar);
  ImGui::PushStyleColor(ImGuiCol_Button, kStripButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kStripButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, kStripButton);
  ImGui::SetWindowFontScale(kStripFontScale);
  bool anyLoading = false;
  StripActions actions;
  {
    // The loader only takes the lock for short moments; drawing holds it so no entry moves.
    std::lock_guard<std::mutex> lock(engine.batch.mutex);
    for (size_t i = 0; i < engine.batch.images.size(); ++i)
      DrawBatchImage(editor, static_cast<int>(i), engine.batch.images[i], stripHeight, anyLoading, actions);
  }
  if (anyLoading) {
    ImGui::SameLine();
    ImGui::SetCursorPosY(static_cast<float>(stripHeight) / 2);
    ImGui::TextUnformatted("     Loading...     ");
  }
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor(3);
  ImGui::EndChild();

  // Deletion and opening happen here, after the lock is released.
  if (actions.deleteIndex >= 0) engine.DeleteBatchImage(static_cast<size_t>(actions.deleteIndex));
  if (!actions.open.empty()) editor.pathToOpen = actions.open;
}

// ---------------------------------------------------------------------------------------------
// 4. Dialogs and drops
// ---------------------------------------------------------------------------------------------

namespace {

// The mouse state from before a dialog would read as a click into the window.
void ForgetMouseButtons() {
  // Clears every button's down state, not only the left one.
  for (bool& down : ImGui::GetIO().MouseDown) down = false;
}

}  // namespace

void AddImages(Editor& editor) {
  std::vector<std::string> paths;
  // A cancelled dialog or an empty selection changes nothing.
  if (file_dialog::OpenImages(paths) != file_dialog::Result::Chosen || paths.empty()) return;
  ForgetMouseButtons();
  AddChosenPaths(editor, paths);
}

void AddChosenPaths(Editor& editor, const std::vector<std::string>& paths) {
  PhotoEngine& engine = editor.engine;
  // The error_code overload makes an unreadable path count as not a folder instead of throwing.
  const bool folderChosen = std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  });
  // One file, no folder and an empty list: the photo opens for single editing instead of starting
  // a list.
  if (paths.size() == 1 && !folderChosen && engine.BatchCount() == 0) {
    editor.OpenPhoto(paths[0]);
    return;
  }
  for (const std::string& path : paths) AddImageToListFiles(editor, path);
  // Loading starts only if some path gave at least one photo.
  if (engine.BatchCount() > 0) engine.LoadBatching();
}

void ChooseBatchOutputFolder(Editor& editor) {
  std::string folder = editor.engine.BatchOutputFolder();
  // The dialog starts at the current output folder; cancelling keeps it.
  if (file_dialog::ChooseFolder(folder) != file_dialog::Result::Chosen) return;
  ForgetMouseButtons();
  editor.engine.SetBatchOutputFolder(folder);
}

void AddImageToListFiles(Editor& editor, const std::string& path) {
  // A folder expands to the photos it holds; a path giving none gets a "Can't open" toast.
  const std::vector<std::string> files = expandDroppedPaths({path});
  if (files.empty())
    editor.engine.SetToast(10000, (path + " holds no photos (JPEG, PNG, TIFF or BMP).").c_str(), "Can't open");
  for (const std::string& file : files) editor.engine.AddImageToListFiles(file);
}

void LoadBatching(Editor& editor) { editor.engine.LoadBatching(); }

// Returns an empty string when the dialog is cancelled, and then maskOnly is left as the caller
// set it.
std::string ChooseSavePath(Editor&, const std::string& suggestion, bool& maskOnly) {
  std::string path;
  file_dialog::SaveContent content = file_dialog::SaveContent::PhotoWithMask;
  if (file_dialog::SaveImage(suggestion, path, &content) != file_dialog::Result::Chosen) return std::string();
  maskOnly = content == file_dialog::SaveContent::MaskAlone;
  return path;
}
