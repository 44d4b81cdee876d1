// The editor window's cursors (SetCursorMac in glfw_window.h).
#pragma once

struct GLFWwindow;

namespace shell_cursors {
void Open(GLFWwindow* window);
void Close();
}  // namespace shell_cursors
