#include "NNOpenCL.h"
#include "diagnostics.h"

#include <iostream>

thread_local std::string oclErrorLog;
thread_local std::string oclErrorPrefix;
thread_local std::string modelLogicErrorMessage;
bool globalLogging = false;

namespace {

// The heading last written into oclErrorLog.
thread_local std::string writtenPrefix;
// The state swapped in by the innermost ErrorStateScope of this thread.
thread_local ErrorState* activeState = nullptr;

// Exchanges the thread's current texts with those of `state`.
void swapWithCurrent(ErrorState& state) {
  oclErrorLog.swap(state.log);
  oclErrorPrefix.swap(state.prefix);
  writtenPrefix.swap(state.writtenPrefix);
  modelLogicErrorMessage.swap(state.collected);
}

void printErrorToConsole(std::string text) { reportDiagnostic(text + "\n" + oclErrorLog); }

// OpenCL 1.0 status names by negated code; -13 … -29 are unassigned there.
const char* const errorString[] = {
    "CL_SUCCESS",
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
};
static_assert(sizeof(errorString) / sizeof(errorString[0]) == 64, "one name per code 0 … -63");

}  // namespace

void (*ldxErrorCallback)(std::string text) = printErrorToConsole;

ErrorStateScope::ErrorStateScope(ErrorState& owner) : owner_(activeState == &owner ? nullptr : &owner) {
  if (!owner_) return;
  owner_->inUse.lock();
  swapWithCurrent(saved_);   // the thread's own texts wait here
  swapWithCurrent(*owner_);  // the owner's become current
  previous_ = activeState;
  activeState = owner_;
}

ErrorStateScope::~ErrorStateScope() {
  if (!owner_) return;
  swapWithCurrent(*owner_);
  swapWithCurrent(saved_);
  activeState = previous_;
  owner_->inUse.unlock();
}

void resetErrorState() {
  oclErrorLog.clear();
  oclErrorPrefix.clear();
  writtenPrefix.clear();
}

std::string oclErrorName(int status) {
  if (status > 0 || status < -63) return "Unspecified Error";
  return errorString[-status];
}

void __oclCheckErrorEX(int status, int expected, void (*callback)(int), const char* file, int line, std::string extra) {
  if (status == expected) return;
  if (oclErrorLog.empty()) {
    oclErrorLog = oclErrorPrefix;
    writtenPrefix = oclErrorPrefix;
  }
  // A zero status against a non-zero expectation still has to read as an error.
  const int code = status == 0 ? -9999 : status;
  const std::string text = "!!! Error # " + std::to_string(code) + " (" + oclErrorName(code) + ") at line " +
                           std::to_string(line) + " , in file " + file + " !!!\n\n" + extra + "\n\n";
  if (globalLogging) addLineToTempLog(kEngineLogName, text);
  oclErrorLog += text;
  if (callback) callback(code);
}

void NNreportError(std::string message) {
  if (writtenPrefix == oclErrorPrefix) oclErrorPrefix.clear();
  if (!oclErrorPrefix.empty()) oclErrorLog += oclErrorPrefix + "\n";
  oclErrorLog += message + "\n";
  writtenPrefix = oclErrorPrefix;
}
