#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "temp_log.h"

namespace {

FILE* resultStream = stdout;
bool barDrawn = false;

int openLog() {
  const int fd = openTempLog("lumadermix.log");
  return fd >= 0 ? fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

}  // namespace

void routeDiagnostics(bool verbose) {
  std::fflush(stdout);
  const int original = ::dup(STDOUT_FILENO);
  if (original < 0) return;
  FILE* stream = ::fdopen(original, "w");
  if (!stream) {
    ::close(original);
    return;
  }
  const int target = verbose ? ::dup(STDERR_FILENO) : openLog();
  if (target < 0 || ::dup2(target, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    if (target >= 0) ::close(target);
    return;
  }
  ::close(target);
  resultStream = stream;
}

FILE* results() { return resultStream; }

void terminalProgress(void*, float percent) {
  if (!::isatty(STDERR_FILENO)) return;
  constexpr int kWidth = 50;
  const float shown = std::isnan(percent) ? 0.0f : std::clamp(percent, 0.0f, 100.0f);
  const int filled = static_cast<int>(kWidth * shown / 100.0f);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r[%s] %3d %%", bar, static_cast<int>(shown));
  barDrawn = true;
}

void endProgress() {
  if (barDrawn) std::fputc('\n', stderr);
  barDrawn = false;
}
