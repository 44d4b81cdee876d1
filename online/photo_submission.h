// Photo submission: a float RGB photo is turned into an 8-bit PNG in memory and posted, with
// the user's e-mail address and the product name, as a multipart form to the maker's service.
// Everything runs on the calling thread; the photo is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace online {

// Where photos go and where the licence page lives: the settings "submitServer" and
// "eulaPage" of the engine's settings group, HTTPS defaults.
std::string submissionEndpoint(const std::string& settingsGroup);
std::string licencePageAddress(const std::string& settingsGroup);
extern const char* const kSupportAddress;

struct SubmissionLimits {
  uint64_t maxPixels = 36000000;     // width × height
  size_t maxPngBytes = 41943040;     // 40 MiB
};

struct SubmissionRequest {
  const float* rgb = nullptr;  // width × height × channels floats in 0..1 (channels 3 or 4)
  int width = 0, height = 0, channels = 3;
  std::string email;           // may be empty
  std::string product;         // the engine's settings-group name
  std::string endpoint;
  long connectTimeoutSeconds = 15;
  long transferTimeoutSeconds = 600;  // a 40 MiB upload on a slow line
  SubmissionLimits limits;
};

// Posts the photo and returns the result text: the service's answer ("ok" on success), or
// "Image is too big...", "Data is too big..." (both before any connection), "Encoding Failed",
// "Failed1", "Failed" or "Exception " + text.
std::string submitPhoto(const SubmissionRequest& request);

// A toast for a result text.
struct SubmissionToast {
  int milliseconds;
  std::string message, title;
};
SubmissionToast submissionToast(const std::string& result, const std::string& productTitle);

// Helpers, public for their tests.
uint8_t toByte(float value);            // v · 255 + 0.5 truncated, clamped to 0..255 (NaN gives 0)
std::string upperHex(const std::string& bytes);
// Encodes width × height RGB bytes from the float photo; false when lodepng fails.
bool encodePng(const SubmissionRequest& request, std::vector<unsigned char>& png);
// True for https:// addresses and for http:// on the loopback interface (tests, local proxies):
// photos never travel unencrypted over a network.
bool acceptableEndpoint(const std::string& url);

}  // namespace online
