// Photo submission: a float RGB photo is turned into an 8-bit PNG in memory and posted, with
// the user's e-mail address and the product name, as a multipart form to the maker's service.
// submitPhoto runs on the calling thread; BackgroundSubmission runs it on a thread of its own,
// so that a window stays responsive and can cancel. The photo is only read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace online {

// Where photos go and where the licence page lives: the settings "submitServer" and
// "eulaPage" of the engine's settings group, HTTPS defaults.
std::string submissionEndpoint(const std::string& settingsGroup);
std::string licencePageAddress(const std::string& settingsGroup);
extern const char* const kSupportAddress;

struct SubmissionLimits {
  uint64_t maxPixels = 36000000;  // width × height
  size_t maxPngBytes = 41943040;  // 40 MiB
};

struct SubmissionRequest {
  const float* rgb = nullptr;  // width × height × channels floats in 0..1 (channels 3 or 4)
  int width = 0, height = 0, channels = 3;
  std::string email;    // may be empty
  std::string product;  // the engine's settings-group name
  std::string endpoint;
  long connectTimeoutSeconds = 15;
  long transferTimeoutSeconds = 600;  // the whole request: a 40 MiB upload on a slow line
  // The service answers "ok" or a short text; a longer answer is cut off here and the
  // transfer stopped, so an endless answer cannot fill the memory.
  size_t maxAnswerBytes = 4096;
  const std::atomic<bool>* cancel = nullptr;  // set by another thread: the request stops
  SubmissionLimits limits;
};

// Posts the photo and returns the result text: the service's answer ("ok" on success), or
// "Image is too big...", "Data is too big..." (both before any connection), "Encoding Failed",
// "Failed1", "Failed" or "Exception " + text.
std::string submitPhoto(const SubmissionRequest& request);

// The text when a request was cancelled.
extern const char* const kSubmissionCancelled;

// One submission on a thread of its own. start() takes the photo's 8-bit copy on the calling
// thread (the photo may go away afterwards) and returns; encoding and the request run on the
// thread. The window polls finished(); cancel() stops the request within about a second; the
// destructor cancels and waits.
class BackgroundSubmission {
 public:
  ~BackgroundSubmission();
  // False (and nothing started) while a submission is running.
  bool start(const SubmissionRequest& request);
  bool running() const { return thread_.joinable() && !done_; }
  // True once a started submission has ended; result() is its text until the next start.
  bool finished();
  const std::string& result() const { return result_; }
  void cancel() { cancel_ = true; }

 private:
  std::thread thread_;
  std::atomic<bool> cancel_{false}, done_{false};
  std::string result_;
};

// A toast for a result text.
struct SubmissionToast {
  int milliseconds;
  std::string message, title;
};
SubmissionToast submissionToast(const std::string& result, const std::string& productTitle);

// Helpers, public for their tests.
uint8_t toByte(float value);  // v · 255 + 0.5 truncated, clamped to 0..255 (NaN gives 0)
std::string upperHex(const std::string& bytes);
// The answer as a toast shows it: at most a few lines' worth, cut with "...".
std::string shortAnswer(const std::string& answer);
// True for https:// addresses and for http:// to a loopback host (tests, local proxies), the
// host as libcurl parses it; addresses with a user name or password are refused. Photos never
// travel unencrypted over a network.
bool acceptableEndpoint(const std::string& url);

}  // namespace online
