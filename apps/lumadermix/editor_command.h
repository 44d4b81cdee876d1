// The editor entry of the lumadermix program.
#pragma once

#include <string>
#include <vector>

// True for no arguments or arguments that name files rather than a command.
bool looksLikePhotoPaths(const std::vector<std::string>& args);
// Opens the standalone editor with the photos (none: the start screen); the exit status.
int runEditor(const std::vector<std::string>& photos);
