// The editor's one-time preparation when a window opens: the look (style colours, roundings),
// the Quicksand font with its glyph ranges, and the textures of the header picture and icons.
#include <lodepng.h>

#include <memory>
#include <vector>

#include "editor.h"
#include "resources.h"

namespace {

// Decoded RGBA8 picture as floats 0..1; empty when the bytes are not a PNG.
std::vector<float> DecodePng(const unsigned char* data, size_t size, unsigned& width, unsigned& height) {
  std::vector<unsigned char> rgba;
  width = height = 0;
  // On a failed decode both sizes read 0, which LoadButtonIcon treats as no picture.
  if (lodepng::decode(rgba, width, height, data, size, LCT_RGBA, 8) != 0) width = height = 0;
  std::vector<float> pixels(rgba.size());
  // Each byte is scaled to 0..1. For example, 255 becomes 1.0 and 51 becomes 0.2.
  for (size_t i = 0; i < rgba.size(); ++i) pixels[i] = rgba[i] / 255.0f;
  return pixels;
}

}  // namespace

void Editor::LoadButtonIcon(const unsigned char* data, size_t size, void** slot) {
  unsigned width = 0, height = 0;
  std::vector<float> pixels = DecodePng(data, size, width, height);
  // With no picture, GPU device or texture function, the slot is left as it was.
  if (width == 0 || !engine.gpuDevice || !windowShell().createTexture) return;
  windowShell().createTexture(engine.gpuDevice, slot, pixels.data(), static_cast<int>(width), static_cast<int>(height));
}

void Editor::SetupThemes() {
  // Starts from the dark preset. Colours not in the table keep its values.
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = style.ChildRounding = style.PopupRounding = 4.0f;
  style.FrameRounding = style.ScrollbarRounding = style.GrabRounding = 4.0f;

  // Every colour is a grey: one of a few shades with its own opacity.
  const float text = 0.9f, head = 0.25f, area = 0.2f, body = 0.1f, pops = 0.64705884f, average = 0.4117647f;
  const struct {
    ImGuiCol colour;
    float shade, alpha;
  } kGreys[] = {
      {ImGuiCol_Text, text, 1.0f},
      {ImGuiCol_TextDisabled, average, 1.0f},
      {ImGuiCol_WindowBg, body, 1.0f},
      {ImGuiCol_Border, body, 1.0f},
      {ImGuiCol_BorderShadow, body, 1.0f},
      {ImGuiCol_FrameBg, area, 0.7f},
      {ImGuiCol_FrameBgHovered, head, 0.5f},
      {ImGuiCol_FrameBgActive, head, 0.5f},
      {ImGuiCol_TitleBg, body, 1.0f},
      {ImGuiCol_TitleBgActive, body, 1.0f},
      {ImGuiCol_TitleBgCollapsed, area, 0.1f},
      {ImGuiCol_MenuBarBg, area, 0.1f},
      {ImGuiCol_ScrollbarBg, area, 0.1f},
      {ImGuiCol_ScrollbarGrab, head, 0.9f},
      {ImGuiCol_ScrollbarGrabHovered, head, 0.95f},
      {ImGuiCol_ScrollbarGrabActive, head, 1.0f},
      {ImGuiCol_CheckMark, text, 1.0f},
      {ImGuiCol_SliderGrab, text, 0.7f},
      {ImGuiCol_SliderGrabActive, text, 0.8f},
      {ImGuiCol_Button, head, 0.8f},
      {ImGuiCol_ButtonHovered, head, 0.9f},
      {ImGuiCol_ButtonActive, head, 0.1f},
      {ImGuiCol_Header, head, 1.0f},
      {ImGuiCol_HeaderHovered, head, 1.0f},
      {ImGuiCol_HeaderActive, head, 1.0f},
      {ImGuiCol_ResizeGrip, head, 1.0f},
      {ImGuiCol_ResizeGripHovered, head, 1.0f},
      {ImGuiCol_ResizeGripActive, head, 1.0f},
      {ImGuiCol_PlotLines, text, 1.0f},
      {ImGuiCol_PlotLinesHovered, head, 1.0f},
      {ImGuiCol_PlotHistogram, text, 1.0f},
      {ImGuiCol_PlotHistogramHovered, head, 1.0f},
      {ImGuiCol_TextSelectedBg, text, 0.3f},
      {ImGuiCol_PopupBg, body, 0.95f},
      {ImGuiCol_TableHeaderBg, pops, 1.0f},
  };
  // Each entry uses its shade for red, green and blue. For example, {Button, head, 0.8} gives
  // (0.25, 0.25, 0.25, 0.8).
  for (const auto& grey : kGreys) style.Colors[grey.colour] = ImVec4(grey.shade, grey.shade, grey.shade, grey.alpha);
}

void Editor::PrepareResources() {
  SetupThemes();

  ImGuiIO& io = ImGui::GetIO();
  std::vector<unsigned char> font = loadResource("Quicksand-Regular", "ttf");
  // If the font resource is missing, the atlas is left unchanged and keeps its current font.
  if (!font.empty()) {
    // Pairs of inclusive ranges, ended by 0.
    static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x0400, 0x044F, 0x2000, 0x206F, 0x3000, 0x30FF, 0x31F0,
                                      0x31FF, 0xFF00, 0xFFEF, 0xFFFD, 0xFFFD, 0x4E00, 0x9FAF, 0};
    ImFontConfig config;
    config.OversampleH = config.OversampleV = 1;
    config.PixelSnapH = true;
    config.FontBuilderFlags = 1;
    config.RasterizerMultiply = 1.0f;
    // The atlas does not own the bytes in the local vector. Build rasterises while the vector is
    // alive, and ClearInputData drops the atlas's pointer before the vector is freed.
    config.FontDataOwnedByAtlas = false;
    io.Fonts->Clear();
    io.Fonts->AddFontFromMemoryTTF(font.data(), static_cast<int>(font.size()), 22.0f, &config, kRanges);
    io.Fonts->Build();
    io.Fonts->ClearInputData();
  }

  // A missing resource leaves its slot unchanged. The header picture is drawn only when its slot
  // is set.
  const auto icon = [this](const char* name, void** slot) {
    const std::vector<unsigned char> data = loadResource(name, "png");
    if (!data.empty()) LoadButtonIcon(data.data(), data.size(), slot);
  };
  icon("header", &icons.header);
  icon("swap", &icons.swap);
  icon("zoom", &icons.zoom);
  icon("brush", &icons.brush);
  icon("eraser", &icons.eraser);
  icon("delete", &icons.remove);
  icon("HandOpen", &icons.handOpen);
  icon("HandClosed", &icons.handClosed);
  icon("face1", &icons.face[0]);
  icon("face2", &icons.face[1]);
  icon("face3", &icons.face[2]);
  icon("noface", &icons.face[3]);
}
