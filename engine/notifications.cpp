/*
 * Copies toast texts into fixed buffers and holds the shared toast list.
 */
#include "notifications.h"

#include <cstring>

namespace {
void copyCut(char (&target)[4096], const char* text) {
  // Zeroing first keeps a text cut at 4095 bytes terminated.
  std::memset(target, 0, sizeof target);
  if (text) std::strncpy(target, text, sizeof target - 1);
}
}  // namespace

void ImGuiToast::set_title(const char* text) { copyCut(title, text); }
void ImGuiToast::set_content(const char* text) { copyCut(content, text); }

namespace ImGui {
std::vector<ImGuiToast> notifications;
void ClearAllNotifications() { notifications.clear(); }
}  // namespace ImGui
