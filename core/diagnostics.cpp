#include "diagnostics.h"

#include <atomic>
#include <cstdio>

#include "temp_log.h"

namespace {
std::atomic<bool> onStandardError{false};
}

void logDiagnostic(const std::string& text) { addLineToTempLog(kEngineLogName, text); }

void reportDiagnostic(const std::string& text) {
  logDiagnostic(text);
  if (onStandardError) std::fprintf(stderr, "%s\n", text.c_str());
}

void setDiagnosticsOnStandardError(bool on) { onStandardError = on; }
