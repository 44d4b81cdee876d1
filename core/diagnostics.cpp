/*
 * Each Diagnostics object serialises its problem list with one mutex. record logs the problem's
 * line before it takes the lock, so a slow log write never holds the mutex; take and takeToasts
 * hand problems over under that mutex. reportDiagnostic adds an echo to standard error, gated by
 * one process-wide atomic switch.
 */
#include "diagnostics.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "temp_log.h"

namespace {
std::atomic<bool> onStandardError{false};
}

std::string Problem::line() const {
  if (title.empty()) return text;
  if (text.empty()) return title;
  return title + ": " + text;
}

void Diagnostics::record(Problem problem) {
  logDiagnostic(problem.line());
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(std::move(problem));
}

std::vector<Problem> Diagnostics::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // std::exchange moves the whole list out and leaves problems_ empty in one step under the lock.
  return std::exchange(problems_, {});
}

std::vector<Problem> Diagnostics::takeToasts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Problem> toasts, others;
  // A problem is a toast when toastMilliseconds is above 0; both lists keep their recorded order.
  for (Problem& problem : problems_) (problem.toastMilliseconds > 0 ? toasts : others).push_back(std::move(problem));
  problems_ = std::move(others);
  return toasts;
}

std::string currentExceptionText() {
  try {
    // Rethrows the exception being handled; called with none active, this calls std::terminate.
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

void logDiagnostic(const std::string& text) { addLineToTempLog(kEngineLogName, text); }

void reportDiagnostic(const std::string& text) {
  logDiagnostic(text);
  if (onStandardError) std::fprintf(stderr, "%s\n", text.c_str());
}

void setDiagnosticsOnStandardError(bool on) { onStandardError = on; }
