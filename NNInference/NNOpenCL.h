// The engine's side of the OpenCL runtime: the one include of the OpenCL API, the
// error check that follows every OpenCL call, the engine-wide error log; the diagnostic
// temp log "ailayers.log" (temp_log.h) comes with it.
//
// The error texts are the calling thread's current ones: a model back end swaps its owner's
// ErrorState in for the length of each call (ErrorState.h), so nothing is shared between
// engines or threads.
#pragma once

#include <CL/cl.h>

#include <string>

#include "ErrorState.h"
#include "temp_log.h"

// Accumulated error text handed to the back end by getErrorText() and the sizing entry points.
extern thread_local std::string oclErrorLog;
// Heading naming the device ("<owner> <vendor> - <device>"), written once before the first error.
extern thread_local std::string oclErrorPrefix;
// Messages collected for the model wrapper since its last getErrorText().
extern thread_local std::string modelLogicErrorMessage;
// Set once any engine has been initialised with logging on.
extern bool globalLogging;
// Receives finished error texts; the back end installs collectErrorMessage. Initially
// writes the text and the error log to the console.
extern void (*ldxErrorCallback)(std::string text);

// Empties oclErrorLog and oclErrorPrefix and forgets which heading was written last.
void resetErrorState();

// Standard name of an OpenCL status code 0 … -63 ("" for the unassigned -13 … -29),
// "Unspecified Error" for anything else.
std::string oclErrorName(int status);

// Called after every OpenCL call; when status != expected, appends a report naming the
// code, the place and `extra` to oclErrorLog (and to the temp log with globalLogging).
void __oclCheckErrorEX(int status, int expected, void (*callback)(int), const char* file, int line,
                       std::string extra = "");

// Shorthand for the common case: expected 0, no callback. Returns whether status is success.
inline bool oclCheck(int status, const char* file, int line, std::string extra = "") {
  __oclCheckErrorEX(status, CL_SUCCESS, nullptr, file, line, std::move(extra));
  return status == CL_SUCCESS;
}

// Appends message + "\n" to oclErrorLog, preceded by the device heading when this is
// the first message since the heading was set.
void NNreportError(std::string message);
