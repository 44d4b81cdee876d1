/*
 * Keeps standard output for results only: descriptor 1 is pointed at a log file (or /dev/null when
 * none opens) or at standard error, and results are written through a duplicate of the original.
 * The progress bar records whether it left an unfinished line.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include "photo_engine.h"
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
  // Flushed first so text buffered before the swap still reaches the original output.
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
  ConsoleCallback(nullptr, percent);
  barDrawn = true;
}

void endProgress() {
  if (barDrawn) std::fputc('\n', stderr);
  barDrawn = false;
}
