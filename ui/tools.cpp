// The tool column: pan and zoom; with the mask tools, brush, eraser, brush size and invert;
// the undo and redo keys.
#include <algorithm>

#include "editor.h"

namespace {
const ImVec4 kToolActive(1.0f, 1.0f, 1.0f, 0.3f);
const ImVec4 kToolInactive(0.0f, 0.0f, 0.0f, 0.0f);

bool KeyDown(int key) { return ImGui::GetIO().KeysDown[key]; }

bool ToolButton(int id, void* icon, bool selected, const char* tooltip) {
  ImGui::PushID(id);
  const bool pressed = ImGui::ImageButton(icon, ImVec2(24, 24), ImVec2(0, 0), ImVec2(1, 1), 2,
                                          selected ? kToolActive : kToolInactive, ImVec4(1, 1, 1, 1));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
  ImGui::PopID();
  return pressed;
}
}  // namespace

void Editor::ToolsButtons() {
  int& tool = engine.currentTool;
  const bool ctrl = ImGui::GetIO().KeyCtrl;
  if (ToolButton(0, icons.zoom, tool == 0, "Pan & Zoom") || (KeyDown(keys::kZ) && !ctrl)) {
    tool = 0;
    engine.UpdateImage(true, nullptr, false);
  }
  if (engine.screenMode != kModeSingleImage) return;
  UndoKeys();
  if (!engine.toolbarSwitch) return;

  // A fill or a clear is one edit per press, not one per frame while the key is held.
  const bool brush = ToolButton(1, icons.brush, tool == 1, "Brush (Ctrl + click to fill mask)");
  if (brush || KeyDown(keys::kB)) {
    if (ctrl && (brush || ImGui::IsKeyPressed(keys::kB, false))) engine.FillMask(255);
    tool = 1;
    engine.UpdateImage(true, nullptr, false);
  }
  const bool eraser = ToolButton(2, icons.eraser, tool == 2, "Eraser (Ctrl + click to erase mask)");
  if (eraser || KeyDown(keys::kE)) {
    if (ctrl && (eraser || ImGui::IsKeyPressed(keys::kE, false))) engine.FillMask(0);
    tool = 2;
    engine.UpdateImage(true, nullptr, false);
  }
  if (tool != 0) {
    int& size = brushRadius;
    ImGui::VSliderInt("##BrushSize", ImVec2(28, 100), &size, 1, 100, "%d");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Brush size on screen ([ and ])");
    if (KeyDown(keys::kRightBracket)) size = std::min(std::max(size, 1) + 1, 100);
    if (KeyDown(keys::kLeftBracket)) size = std::max(std::min(size, 100) - 1, 1);
  }
  if (ToolButton(3, icons.swap, false, "Invert mask")) {
    engine.InvertMask();
    engine.UpdateImage(true, nullptr, false);
  }
}

// Ctrl + Z steps back through the strokes, fills and inversions of the open photo; Ctrl +
// Shift + Z or Ctrl + Y steps forth again.
void Editor::UndoKeys() {
  const ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl) return;
  const bool z = ImGui::IsKeyPressed(keys::kZ, true);
  const bool redo = (z && io.KeyShift) || ImGui::IsKeyPressed(keys::kY, true);
  if (!(z || redo)) return;
  if (redo ? engine.RedoMaskEdit() : engine.UndoMaskEdit()) engine.UpdateImage(true, nullptr, false);
}
