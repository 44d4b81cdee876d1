// Diagnostics of the libraries: the problems one owner (an engine) has met, and the lines of
// the engine log. Standard output belongs to the host application that loaded the engine, or
// to a command's own results, so no library writes there. A problem is recorded once, in its
// owner's Diagnostics; whoever shows it reads it from there: the editor's toasts, a host
// entry's report, the command line's standard error. Every problem also goes to the log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// What kind of problem it is, for a program that acts on it rather than shows it.
enum class ProblemCode : int {
  kNotice = 0,  // for the user to know; nothing failed (a device reset, a save announced)
  kInput,       // the photo or a setting cannot be used
  kMemory,      // not enough memory for the photo
  kDevice,      // the OpenCL device or its settings
  kNetwork,     // a network cannot be loaded or did not run
  kOutput,      // the result cannot be written
  kInternal,    // a step of the program itself failed
};

struct Problem {
  ProblemCode code = ProblemCode::kNotice;
  std::string title;          // heading it is shown under; may be empty
  std::string text;           // the system's own message
  int toastMilliseconds = 0;  // how long a window shows it as a toast; 0: it is not a toast

  // "title: text", or whichever of them is not empty.
  std::string line() const;
};

// One owner's problems since they were last taken. Safe to use from several threads.
class Diagnostics {
 public:
  // Keeps the problem for its reader and writes its line to the engine log.
  void record(Problem problem);
  // Hands over the problems in the order they were recorded and forgets them.
  std::vector<Problem> take();
  // The same for the toasts among them; the other problems stay.
  std::vector<Problem> takeToasts();

 private:
  std::mutex mutex_;
  std::vector<Problem> problems_;
};

// Inside a catch block: what the exception being handled says ("unknown exception" for one
// that is not a std::exception).
std::string currentExceptionText();

// A line for the engine log only (traces nobody reads at the time).
void logDiagnostic(const std::string& text);
// A line for the log and, when switched on, for standard error (what a person at a terminal
// should see: errors, folders made).
void reportDiagnostic(const std::string& text);
void setDiagnosticsOnStandardError(bool on);
