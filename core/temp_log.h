// The diagnostic logs: text files in the per-user private folder that diagnostics are
// appended to, one open and close per entry, so a crash loses at most the entry being written.
#pragma once

#include <ctime>
#include <string>

// The engine log's file name.
inline const char* kEngineLogName = "ailayers.log";

// One log line: "Y-M-D h:m:s text\n\n", numbers without leading zeros.
std::string formatTempLogLine(const std::tm& when, const std::string& text);

// Opens fileName in the private folder for appending, never through a symbolic link planted
// in its place; a new file is readable by this user only. -1 when it cannot be opened.
int openTempLog(const std::string& fileName);

// Appends a line stamped with the local time to fileName in the private folder. A log that
// cannot be opened or written is skipped: a lost diagnostic line is not worth failing for.
void addLineToTempLog(const std::string& fileName, const std::string& text);
