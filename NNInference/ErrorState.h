// ErrorState: what the inference engine has reported for one owner (a mask engine and its
// networks): the OpenCL error log, the heading naming the device, the heading last written
// and the messages collected for the model wrapper.
//
// The inference engine writes into the calling thread's current state (NNOpenCL.h). A model
// back end makes its owner's state current for the length of each call (ErrorStateScope), so
// what one engine's networks report never reaches another engine, whichever threads run them.
#pragma once

#include <mutex>
#include <string>

struct ErrorState {
  std::string log;
  std::string prefix;
  std::string writtenPrefix;
  std::string collected;
  std::mutex inUse;  // one call at a time reports into it
};

// Swaps the owner's texts in as the calling thread's current state and, at the end of the
// scope, back out (the thread's own texts return). A scope of the owner already current on
// this thread does nothing; a scope on another thread waits until the first one has ended.
class ErrorStateScope {
 public:
  explicit ErrorStateScope(ErrorState& owner);
  ~ErrorStateScope();
  ErrorStateScope(const ErrorStateScope&) = delete;
  ErrorStateScope& operator=(const ErrorStateScope&) = delete;

 private:
  ErrorState* owner_;
  ErrorState* previous_ = nullptr;
  ErrorState saved_;
};
