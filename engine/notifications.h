// The toast list: short messages that the editor draws stacked at the bottom of its window.
// Any part of the engine posts through PhotoEngine::SetToast; the editor's frame code draws
// and expires them. Without a window they simply accumulate until cleared, so console
// programs can print them.
#pragma once

#include <chrono>
#include <vector>

// How long an error toast stays: ten hours, that is until the user clicks it away.
constexpr int kPersistentToast = 36000000;

struct ImGuiToast {
  int type = 0;  // 0 for every toast this program posts
  char title[4096] = {};
  char content[4096] = {};
  int dismissTime = 0;  // milliseconds
  std::chrono::steady_clock::time_point creationTime{};

  // Both copy plain text, cut to 4095 bytes.
  void set_title(const char* text);
  void set_content(const char* text);
};

namespace ImGui {
// Posting order; touched by the thread that owns the engines only.
extern std::vector<ImGuiToast> notifications;
void ClearAllNotifications();
}  // namespace ImGui
