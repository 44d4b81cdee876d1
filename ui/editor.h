// The editor's screens, drawn every frame from the engine's state with Dear ImGui: the main
// window (start screen, editor header, tools, image view, footer), the popups (progress,
// apply in progress, "Resolution Was Changed"), toasts, and the actions deferred until after
// the frame. The window shell calls PrepareResources once and LoadWindow / PostWindowRender
// every frame; a test may do the same with ImGui's null backend.
//
// Sections of the header:
//   1. Keys (the window shell's key codes) and colours
//   2. Editor: frame entry points, screens, image view, tools, portrait scale, popups
//   3. The batch list and the submission window: plug-in points of ui/batch_*.cpp and online/
//   4. Toasts
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "photo_engine.h"

// ---------------------------------------------------------------------------------------------
// 1. Keys and colours
// ---------------------------------------------------------------------------------------------

// Indexes of io.KeysDown as the window shell fills them (GLFW key codes).
namespace keys {
constexpr int kDigit0 = 48;  // the top row's 0; 1..9 follow
constexpr int kSpace = 32, kB = 66, kC = 67, kE = 69, kY = 89, kZ = 90, kLeftBracket = 91, kRightBracket = 93;
constexpr int kKeypad1 = 321;
constexpr int kRight = 262, kLeft = 263, kEnter = 257, kKeypadEnter = 335;
constexpr int kKeypadMultiply = 332, kKeypadSubtract = 333;
constexpr int kLeftShift = 340, kLeftControl = 341, kLeftAlt = 342;
}  // namespace keys

// Accent colours of the primary buttons.
inline const ImVec4 kAccentText(0.9f, 0.9f, 0.9f, 0.97f);
inline const ImVec4 kAccentButton(0.023f, 0.388f, 0.858f, 0.97f);
inline const ImVec4 kAccentHovered(0.023f, 0.388f, 0.858f, 0.65f);

// Deferred actions, run by PostWindowRender after the frame.
enum DeferredAction : int {
  kNoAction = 0,
  kSaveAction = 1,
  kSaveAsAction = 2,
  kAddImagesAction = 3,
  kChooseOutputFolderAction = 7,  // the batch run's output folder
};

// Textures of the shipped pictures, made by PrepareResources.
struct EditorIcons {
  void* swap = nullptr;
  void* zoom = nullptr;
  void* brush = nullptr;
  void* eraser = nullptr;
  void* remove = nullptr;  // "delete"
  void* face[4] = {};      // face1, face2, face3, noface
  void* handOpen = nullptr;
  void* handClosed = nullptr;
  void* header = nullptr;
};

// ---------------------------------------------------------------------------------------------
// 2. Editor
// ---------------------------------------------------------------------------------------------

class Editor {
 public:
  explicit Editor(PhotoEngine& engine) : engine(engine) {}
  virtual ~Editor() = default;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Once, after the GUI context exists and before the first frame: style, font, icons.
  void PrepareResources();
  void SetupThemes();
  // Decodes a PNG into a new texture in *slot (nothing without a window).
  void LoadButtonIcon(const unsigned char* data, size_t size, void** slot);

  // One frame of the GUI for a drawing area of width × height points; false when the editor
  // must close.
  bool LoadWindow(int width, int height);
  // After the frame: the deferred save, save as or add images.
  void PostWindowRender();

  void LoadMainWindow(int width, int height);
  void ShowMainImageEditor(int width, int height, int stripHeight);
  void ShowBatchInterface();
  void ShowResolutionWasChangedQuestion();
  bool ShowResolutionSelector();
  bool RadioFaceSize();
  void AboutButton();
  std::string GetAboutMessage();
  void PutToHeader();
  // "Skin:" and the "##Skin" combo over the four skin types; a choice recomposes the mask.
  void ComboboxSkinType(int& type);
  // Reads the top-row digit keys 0..6 for the engine's model revision switch.
  bool SwitchModelRevision();
  // Hooks a derived editor may fill; empty here. PutSecondSlider: before the batch menu's
  // slider; PutToProgress: top of the progress popup; RightButtons: a column right of the
  // image (width, height). DisableTranslate: whether the last item is hovered.
  virtual void PutSecondSlider() {}
  virtual void PutToProgress() {}
  virtual void RightButtons(int, int) {}
  virtual bool DisableTranslate() { return ImGui::IsItemHovered(); }
  void ShowProgressWindow();
  void ToolsButtons();
  void ShowImages(int width, int height);
  ImVec2 WindowToImage(float x, float y);
  float CalcScrollX(float mx, float my, float ix, float iy, int, int);
  float CalcScrollY(float mx, float my, float ix, float iy, int, int);
  // Paints or erases at the source pixel (x, y) as the tool and the mouse buttons say.
  void UpdateBrush(int x, int y, bool continuing);

  // A setting of the mask changed: recompose it, or run the network again when a failed or
  // cancelled run left no result to recompose from.
  void SettingsChanged();
  // Cancel in the progress popup of the standalone editor: the run stops, the photo stays.
  void KeepPhotoAfterCancel();

  // Zoom: the magnification of the photo's own pixels on screen at a zoom value, the zoom
  // value of a magnification, and the range the zoom target keeps to (fit at 1, up to at
  // least 400 % of the photo's pixels, down to 1:1 for photos smaller than the view).
  float RealMagnification(float zoomValue) const;
  float ZoomForMagnification(float magnification) const;
  float MinimumZoom() const;
  float MaximumZoom() const;
  // The footer's zoom group: " – ", the real-pixel percentage, " + ", "Fit" and "1:1".
  void ZoomButtons();
  std::string ZoomLabel() const;

  // Opens a photo file (a drop, folder stepping); a folder or a file that cannot be decoded
  // gives a toast that says why.
  void OpenPhoto(const std::string& path);

  // Where the standalone Save writes: INPUT_FOLDER/Retouched/NAME_retouched.png (.tif for
  // TIFF sources); the photo itself is never overwritten.
  static std::string RetouchedPath(const std::string& source);

  PhotoEngine& engine;
  EditorIcons icons;

  // Frame state.
  uint8_t frameCounter = 0;
  bool enterPressed = false;
  int deferredAction = kNoAction;
  bool resolutionChanged = false;
  bool originalView = false;
  bool showOriginalButton = true;
  float sliderValue = 100.0f;
  int previousPortraitChoice = 0;  // for " Cancel the change "

  // Image view.
  float fitScale = 1.0f;
  float zoom = 1.0f;               // current, animated
  float zoomTarget = 1.0f;         // MinimumZoom()..MaximumZoom(); 1 is fit
  ImVec2 imageOrigin{0.0f, 0.0f};  // screen position of the view's top left
  int displayedWidth = 0, displayedHeight = 0;
  ImVec2 scroll{0.0f, 0.0f};  // photo offset: view point (0, 0) shows photo point scroll / scale
  bool imageHovered = false;
  ImVec2 lastMouse{0.0f, 0.0f};
  bool isDown = false;
  // The brush radius on screen in points, 1..100: the stroke is as wide on screen at every
  // zoom, so its radius in photo pixels (the engine's brushSize) follows the zoom.
  int brushRadius = 10;
  std::string pathToOpen;  // opened after the frame

 private:
  void HeaderRow();
  void FooterRow(int width, int height, int stripHeight);
  void ZoomInput();
  void FolderStepping();
  void MouseOverImage();
  void BrushRing(int kind);
  void UndoKeys();
  void ClampScroll(ImVec2 view);
  void SetCursor(int kind, float size);
  void CloseImage();
};

// Steps from `path` by `shift` places among the folder's files with one of the extensions
// (exact, case-sensitive), sorted by name; empty when there is no such file.
std::string shiftFileInFolder(const std::string& path, const std::vector<std::string>& extensions, int shift,
                              bool unused);

// A horizontal slider "##alpha" over 0..maximum: a double click restores the default, the
// release function runs whenever the left button is released.
bool SliderFloatWithDefault(int width, float defaultValue, const char* label, float* value, float minimum,
                            float maximum, const char* format, void (*onRelease)(void*), void* context);

// ---------------------------------------------------------------------------------------------
// 3. The batch list (ui/batch_strip.cpp), the file dialogs (ui/file_dialog.cpp) and the photo
//    submission (ui/submission_window.cpp).
// ---------------------------------------------------------------------------------------------

// The batch start or resume button of ShowBatchInterface in screen modes 2 and 4.
void ShowBatchStartButton(Editor& editor);
// The batch menu (modes 2, 4, 6) and the strip of thumbnails (every mode).
void ShowBatchMenu(Editor& editor, int stripHeight);
void ShowBatchImages(Editor& editor, int width, int height, int stripHeight);
// The open-file dialog and the batch list for the chosen files (deferred action 3).
void AddImages(Editor& editor);
// What the dialog gave: one photo with no list opens in the editor; several, or any folder
// (the photos in it), go to the batch list; a toast when none of it holds a photo.
void AddChosenPaths(Editor& editor, const std::vector<std::string>& paths);
// The folder dialog for the batch run's outputs (deferred action 7).
void ChooseBatchOutputFolder(Editor& editor);
// Several dropped files, or any drop in a batch mode: add to the batch list and load it.
void AddImageToListFiles(Editor& editor, const std::string& path);
void LoadBatching(Editor& editor);
// Save As: the path the user chose for the output, or empty when they cancelled; maskOnly
// receives their choice of the mask alone (grey) over the photo with the mask as alpha.
std::string ChooseSavePath(Editor& editor, const std::string& suggestion, bool& maskOnly);
// The submission window and its button; NotHappyOffered says whether the button is shown.
void ShowNotHappyWindow(Editor& editor);
void ShowNotHappyButton(Editor& editor);
bool NotHappyOffered(Editor& editor);

// ---------------------------------------------------------------------------------------------
// 4. Toasts (the list itself: engine/notifications.h)
// ---------------------------------------------------------------------------------------------

namespace ImGui {
// Draws every toast for a main window of width × height and removes the expired ones.
float RenderNotifications(int width, int height);
// Opacity of a toast `elapsed` ms old with the given dismiss time; negative once it has expired.
float ToastOpacity(int elapsed, int dismissTime);
}  // namespace ImGui
