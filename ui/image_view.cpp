// The image view: the preview with the mask (or the untouched photo while comparing), smooth
// zoom around the mouse, panning, stepping through the folder's photos, and the mouse rules of
// the painting tools. Also the header's slider with a double-click default.
//
// Sections:
//   1. Coordinates
//   2. ShowImages and its input
//   3. Mouse over the image, UpdateBrush
//   4. shiftFileInFolder, SliderFloatWithDefault
#include <imgui_internal.h>  // ClearActiveID: a double click ends the slider drag

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "editor.h"
#include "notifications.h"

namespace {
// Held state of a key, read from io.KeysDown and indexed by the keys:: codes.
bool KeyDown(int key) { return ImGui::GetIO().KeysDown[key]; }

// Used for folder stepping. Suffixes are compared exactly, so a name ending in ".JPG" is not
// listed.
const std::vector<std::string> kPhotoExtensions = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff"};
}  // namespace

// ---------------------------------------------------------------------------------------------
// 1. Coordinates
// ---------------------------------------------------------------------------------------------

ImVec2 Editor::WindowToImage(float x, float y) {
  // The screen scale is preview scale × fit scale × zoom², so zoom 2 shows four times the
  // magnification at fit. A view point plus scroll, divided by this scale, gives the photo point.
  const float scale = engine.previewScale * fitScale * zoom * zoom;
  return ImVec2((x + scroll.x) / scale, (y + scroll.y) / scale);
}

// The inverse of WindowToImage: the scroll that puts photo point ix at view x mx. The unnamed
// parameters are not used.
float Editor::CalcScrollX(float mx, float, float ix, float, int, int) {
  return ix * engine.previewScale * fitScale * zoom * zoom - mx;
}

float Editor::CalcScrollY(float, float my, float, float iy, int, int) {
  return iy * engine.previewScale * fitScale * zoom * zoom - my;
}

float Editor::RealMagnification(float zoomValue) const {
  // For example, previewScale 0.5, fitScale 0.4 and zoom 2 give 0.5 × 0.4 × 4 = 0.8, that is 80 %.
  return engine.previewScale * fitScale * zoomValue * zoomValue;
}

float Editor::ZoomForMagnification(float magnification) const {
  const float atFit = RealMagnification(1.0f);
  // Because magnification grows with the square of zoom, z = √(m / magnification at fit); a fit of
  // 0.2 and m = 0.8 gives 2. A non-positive fit magnification returns 1.
  return atFit > 0.0f ? std::sqrt(magnification / atFit) : 1.0f;
}

// Never above 1 (fit). It drops below 1 only when fit already magnifies beyond 1:1, so small
// photos can go down to 1:1.
float Editor::MinimumZoom() const { return std::min(1.0f, ZoomForMagnification(1.0f)); }

// At least 3, or the zoom that shows 400 %, whichever is larger; a fit of 0.1 needs √40 ≈ 6.32.
float Editor::MaximumZoom() const { return std::max(3.0f, ZoomForMagnification(4.0f)); }

std::string Editor::ZoomLabel() const {
  // Labels zoomTarget rather than the animated zoom, so a click shows its destination at once;
  // adding 0.5 rounds to the nearest percent.
  return std::to_string(static_cast<int>(RealMagnification(zoomTarget) * 100.0f + 0.5f)) + "%";
}

void Editor::ZoomButtons() {
  const std::string label = ZoomLabel();
  const float centre = ImGui::GetMainViewport()->GetCenter().x;
  ImGui::SameLine(centre - ImGui::CalcTextSize(" - ").x - ImGui::CalcTextSize(label.c_str()).x / 2 + 24);
  // The buttons step zoom by 0.5 in zoom units, not in percent, and stay within the zoom range.
  if (ImGui::Button(" \xe2\x80\x93 ", ImVec2(36, 0))) zoomTarget = std::max(zoomTarget - 0.5f, MinimumZoom());
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Zoom in the photo's own pixels");
  ImGui::SameLine();
  if (ImGui::Button(" + ", ImVec2(36, 0))) zoomTarget = std::min(zoomTarget + 0.5f, MaximumZoom());
  ImGui::SameLine();
  if (ImGui::Button("Fit")) zoomTarget = 1.0f;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("The whole photo (Ctrl + C)");
  ImGui::SameLine();
  if (ImGui::Button("1:1")) zoomTarget = ZoomForMagnification(1.0f);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("One photo pixel on one screen pixel (keypad 1)");
}

// ---------------------------------------------------------------------------------------------
// 2. ShowImages
// ---------------------------------------------------------------------------------------------

void Editor::ZoomInput() {
  const ImGuiIO& io = ImGui::GetIO();
  // imageHovered comes from the previous frame's ShowImages, so the wheel counts only when the
  // mouse was over the view then.
  float wheel = imageHovered ? io.MouseWheel : 0.0f;
  if (KeyDown(keys::kLeftControl)) {
    // Ctrl with keypad * or - acts as half a wheel notch for every frame the keys are held.
    if (KeyDown(keys::kKeypadMultiply)) wheel += 0.5f;
    if (KeyDown(keys::kKeypadSubtract)) wheel -= 0.5f;
  }
  // One notch moves the target by 1/30 up to zoom 2, and by zoom/2 times that above; at zoom 6 a
  // notch adds 0.1. The clamp runs every frame, so the target also stays in range after the photo
  // or the view changes.
  zoomTarget = std::clamp(zoomTarget + wheel / 30.0f * std::max(1.0f, zoomTarget / 2), MinimumZoom(), MaximumZoom());
  // Checked after the clamp so Ctrl + C wins over the wheel. 1 is always in range, since
  // MinimumZoom ≤ 1 ≤ 3 ≤ MaximumZoom.
  if (KeyDown(keys::kLeftControl) && KeyDown(keys::kC)) zoomTarget = 1.0f;
  if (ImGui::IsKeyPressed(keys::kKeypad1, false)) zoomTarget = ZoomForMagnification(1.0f);
}

// Alt + Shift + arrow: the previous or next photo of the folder, opened after the frame.
void Editor::FolderStepping() {
  // Acts only in single-image mode, with Alt and Shift both held.
  if (engine.screenMode != kModeSingleImage || !KeyDown(keys::kLeftAlt) || !KeyDown(keys::kLeftShift)) return;
  int shift = 0;
  // Key repeat is on, so holding an arrow keeps stepping.
  if (ImGui::IsKeyPressed(keys::kLeft, true))
    shift = -1;
  else if (ImGui::IsKeyPressed(keys::kRight, true))
    shift = 1;
  if (shift == 0 || engine.currentFile.empty()) return;
  const std::string next = shiftFileInFolder(engine.currentFile, kPhotoExtensions, shift, false);
  if (!next.empty()) {
    // The file is opened after the frame, through pathToOpen.
    pathToOpen = next;
    return;
  }
  // Earlier toasts are cleared so only "Beginning" or "End" shows.
  ImGui::ClearAllNotifications();
  // Reached at either end of the list, or when the current file is not among the listed names.
  engine.SetToast(3000, shift < 0 ? "Beginning" : "End", "");
}

// The view scrolls by program only. The scroll may leave empty space of up to half the view
// beside the photo, so that a zoom can keep the photo pixel under the mouse where it is even
// while the photo is still narrower than the view; at fit (zoom 1) the photo is centred.
void Editor::ClampScroll(ImVec2 view) {
  // For example, an 800-point view of a 1200-point photo allows scroll.x from -400 to 800.
  scroll.x = std::clamp(scroll.x, -view.x / 2, displayedWidth - view.x / 2);
  scroll.y = std::clamp(scroll.y, -view.y / 2, displayedHeight - view.y / 2);
  // At fit, once the animation has settled, the photo is centred: 600 wide in an 800 view gives
  // scroll.x = -100, a 100-point margin on each side.
  if (zoom == 1.0f && zoomTarget == 1.0f)
    scroll = ImVec2((displayedWidth - view.x) / 2, (displayedHeight - view.y) / 2);
}

void Editor::ShowImages(int width, int height) {
  const int previewWidth = engine.previewWidth, previewHeight = engine.previewHeight;
  // Nothing is drawn until a preview exists, which also keeps the divisions below away from zero.
  if (previewWidth <= 0 || previewHeight <= 0) return;
  const ImGuiIO& io = ImGui::GetIO();
  const float cursorY = ImGui::GetCursorPosY();
  // Takes the height left below the cursor, minus 48 points, and keeps it at least 1.
  const float available = std::max(1.0f, height - cursorY - 48);
  const ImVec2 view(std::max(1.0f, width - 40.0f), available);  // right of the tool column
  // The largest scale at which the whole preview fits both the view's width and its height.
  fitScale = std::min(available / previewHeight, view.x / previewWidth);

  // Input runs before the animation, so a change made this frame starts moving at once.
  ZoomInput();
  FolderStepping();

  if (zoom != zoomTarget) {
    // The photo pixel under the mouse at the old zoom stays under it at the new one.
    const ImVec2 mouse(io.MousePos.x - imageOrigin.x, io.MousePos.y - imageOrigin.y);
    // The photo point under the mouse is taken at the old zoom, before zoom moves.
    const ImVec2 pixel = WindowToImage(mouse.x, mouse.y);
    // Deep zooms move faster, so that reaching 1:1 of a large photo takes as long as fit to 2.
    const float step = (io.DeltaTime > 1.0f / 60.0f ? 5.0f * io.DeltaTime : 5.0f / 60.0f) *
                       std::max(1.0f, std::max(zoom, zoomTarget) / 2);
    // Snaps to the target once the rest is less than about one frame's move, so zoom never
    // overshoots and swings back.
    if (std::fabs(zoom - zoomTarget) < 0.31f * step)
      zoom = zoomTarget;
    else
      zoom += zoom < zoomTarget ? 0.3f * step : -0.3f * step;
    // Scroll is worked out again so the remembered photo point lands back under the mouse at the
    // new zoom.
    scroll = ImVec2(CalcScrollX(mouse.x, mouse.y, pixel.x, pixel.y, width, height),
                    CalcScrollY(mouse.x, mouse.y, pixel.x, pixel.y, width, height));
  }
  // The preview is scaled by fitScale × zoom and truncated, then by zoom again and truncated,
  // matching the zoom² of WindowToImage.
  displayedWidth = static_cast<int>(static_cast<int>(previewWidth * fitScale * zoom) * zoom);
  displayedHeight = static_cast<int>(static_cast<int>(previewHeight * fitScale * zoom) * zoom);
  // Clamped after zoom and the displayed size are final for this frame.
  ClampScroll(view);

  ImGui::SetCursorPos(ImVec2(40, cursorY));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // ImGui's own scrolling is off; the program scrolls the view by placing the image at -scroll.
  ImGui::BeginChild("Images", view, false,
                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar();
  // Read by the next frame's ZoomInput.
  imageHovered = ImGui::IsWindowHovered();
  imageOrigin = ImGui::GetWindowPos();

  // With neither left nor right held, the stroke ends, so the next press starts a new one.
  if (!io.MouseDown[0] && !io.MouseDown[1]) engine.EndMaskStroke();
  ImGui::SetCursorPos(ImVec2(-scroll.x, -scroll.y));
  // originalView selects the untouched photo, for comparing.
  void* texture = engine.ViewTexture(originalView);
  ImGui::Image(texture, ImVec2(static_cast<float>(displayedWidth), static_cast<float>(displayedHeight)));
  if (ImGui::IsItemHovered()) {
    MouseOverImage();
    // Clamped again because panning in MouseOverImage may have moved scroll.
    ClampScroll(view);
  } else {
    SetCursor(2, 0);
  }
  ImGui::EndChild();
}

// ---------------------------------------------------------------------------------------------
// 3. Mouse over the image
// ---------------------------------------------------------------------------------------------

void Editor::MouseOverImage() {
  const ImGuiIO& io = ImGui::GetIO();
  const bool left = io.MouseDown[0], right = io.MouseDown[1], middle = io.MouseDown[2];
  const int tool = engine.currentTool;
  // Panning uses tool 0 with the left button, or the middle button with any tool. The photo
  // follows the pointer's movement since the last frame. isDown is reset so painting afterwards
  // starts a new stroke.
  if ((tool == 0 && left) || middle) {
    scroll.x += lastMouse.x - io.MousePos.x;
    scroll.y += lastMouse.y - io.MousePos.y;
    isDown = false;
    SetCursor(4, 0);
  } else {
    // The mouse position is truncated to whole points before it is converted.
    const ImVec2 pixel = WindowToImage(static_cast<float>(static_cast<int>(io.MousePos.x - imageOrigin.x)),
                                       static_cast<float>(static_cast<int>(io.MousePos.y - imageOrigin.y)));
    const int x = static_cast<int>(pixel.x), y = static_cast<int>(pixel.y);
    const float magnification = RealMagnification(zoom);
    // Photo-pixel radius = screen radius / magnification, rounded, at least 1. Radius 10 gives 5
    // at 200 % and 40 at 25 %; the 1e-6 floor prevents division by zero.
    engine.brushSize = std::max(1, static_cast<int>(brushRadius / std::max(magnification, 1e-6f) + 0.5f));
    // With tool 0, the right button erases (see UpdateBrush), and only in single-image mode.
    if (tool == 0 && right && engine.screenMode == kModeSingleImage) {
      UpdateBrush(x, y, isDown);
      // Later frames with the button still down continue the same stroke.
      isDown = true;
      BrushRing(6);
    } else if (tool == 0) {
      SetCursor(3, 0);
      isDown = false;
    } else if ((tool == 1 && left) || (tool == 2 && right)) {
      UpdateBrush(x, y, isDown);
      isDown = true;
      // These combinations paint, so the plain white ring is shown; the next branch erases and
      // shows the tinted one.
      BrushRing(5);
    } else if ((tool == 2 && left) || (tool == 1 && right)) {
      UpdateBrush(x, y, isDown);
      isDown = true;
      BrushRing(6);
    } else {
      // With no button held, the ring shows what the tool's left button would do.
      BrushRing(tool == 2 ? 6 : 5);
      isDown = false;
    }
  }
  // Kept for the next frame's pan delta.
  lastMouse = io.MousePos;
}

void Editor::UpdateBrush(int x, int y, bool continuing) {
  const bool right = ImGui::GetIO().MouseDown[1];
  const int tool = engine.currentTool;
  bool erase;
  // The right button erases with every tool except 2, where it paints. The left button paints with
  // tool 1 and erases with tool 2; other tools do nothing here.
  if (right)
    erase = tool != 2;
  else if (tool == 1 || tool == 2)
    erase = tool == 2;
  else
    return;
  engine.PaintStroke(x, y, continuing, erase);
}

// The brush's true size as a ring around the mouse, white with a dark halo so it shows on
// light and dark photos; the pointer itself is a small circle marking the centre (a cursor
// picture as large as the brush is more than X servers draw).
void Editor::BrushRing(int kind) {
  const ImVec2 centre = ImGui::GetIO().MousePos;
  const float radius = static_cast<float>(brushRadius);
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  // A dark halo one point outside the ring.
  draw->AddCircle(centre, radius + 1.0f, IM_COL32(0, 0, 0, 160), 0, 1.5f);
  // Tinted for kind 6, the erasing ring, and white otherwise.
  draw->AddCircle(centre, radius, kind == 6 ? IM_COL32(255, 200, 200, 230) : IM_COL32(255, 255, 255, 230), 0, 1.5f);
  SetCursor(kind, 8.0f);
}

void Editor::SetCursor(int kind, float size) {
  // Called only when the window shell supplies a setCursor function.
  if (windowShell().setCursor) windowShell().setCursor(kind, size);
}

// ---------------------------------------------------------------------------------------------
// 4. shiftFileInFolder, SliderFloatWithDefault
// ---------------------------------------------------------------------------------------------

std::string shiftFileInFolder(const std::string& path, const std::vector<std::string>& extensions, int shift, bool) {
  // Splits at the last '/', otherwise at the last '\\', otherwise after a ':'. A bare name is
  // looked up in ".".
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) cut = path.rfind('\\');
  std::string folder, name;
  if (cut != std::string::npos) {
    folder = path.substr(0, cut);
    name = path.substr(cut + 1);
  } else {
    const size_t colon = path.rfind(':');
    folder = colon == std::string::npos ? "." : path.substr(0, colon + 1);
    name = colon == std::string::npos ? path : path.substr(colon + 1);
  }
  // Rejoins with the separator the path itself used.
  const char separator = cut != std::string::npos ? path[cut] : '/';

  std::vector<std::string> names;
  // An empty folder, as in "/x.jpg", means the root.
  if (DIR* directory = opendir(folder.empty() ? "/" : folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string entryName = entry->d_name;
      // Skips hidden entries, including "." and "..".
      if (entryName.empty() || entryName[0] == '.') continue;
      struct stat info {};
      // Entries that cannot be stat'ed, and folders, are skipped.
      if (stat((folder + "/" + entryName).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
      for (const std::string& extension : extensions) {
        if (entryName.size() >= extension.size() &&
            entryName.compare(entryName.size() - extension.size(), extension.size(), extension) == 0) {
          names.push_back(entryName);
          break;
        }
      }
    }
    closedir(directory);
  }
  // A byte-wise sort, so upper-case names come before lower-case ones.
  std::sort(names.begin(), names.end());
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return "";
  // With names a, b, c, stepping -1 from b gives a. Stepping past either end returns empty; there
  // is no wrap-around.
  const long index = (found - names.begin()) + shift;
  if (index < 0 || index >= static_cast<long>(names.size())) return "";
  return folder + separator + names[static_cast<size_t>(index)];
}

bool SliderFloatWithDefault(int width, float defaultValue, const char* label, float* value, float minimum,
                            float maximum, const char* format, void (*onRelease)(void*), void* context) {
  ImGui::SetNextItemWidth(static_cast<float>(width));
  bool changed = ImGui::SliderFloat(label, value, minimum, maximum, format);
  // Fires on any left-button release in the frame, not only one that ends this slider's drag.
  if (ImGui::IsMouseReleased(0) && onRelease) onRelease(context);
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
    // The double click also started a drag. Clearing the active id ends it, so the drag does not
    // overwrite the default in the next frame.
    ImGui::ClearActiveID();
    *value = defaultValue;
    changed = true;
  }
  return changed;
}
