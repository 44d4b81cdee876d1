// Photo submission.
//
// Sections:
//   1. Addresses and small helpers
//   2. The PNG in memory
//   3. The request (libcurl)
//   4. Outcome toasts
#include "photo_submission.h"

#include <curl/curl.h>
#include <lodepng.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

#include "diagnostics.h"
#include "settings.h"

namespace online {

// ---------------------------------------------------------------------------------------------
// 1. Addresses and small helpers
// ---------------------------------------------------------------------------------------------

const char* const kSupportAddress = "support@lumadermix.example";

// The address is read through getFromReg under the key submitServer, with the built-in service
// address passed as the default; post still checks it with acceptableEndpoint before any request
// is made.
std::string submissionEndpoint(const std::string& settingsGroup) {
  return getFromReg(settingsGroup, "submitServer", "https://lumadermix.example/submitimage.php");
}

std::string licencePageAddress(const std::string& settingsGroup) {
  return getFromReg(settingsGroup, "eulaPage", "https://lumadermix.example/EULA.html");
}

// Maps a 0…1 sample to a byte with rounding: 0.5 gives 0.5 × 255 + 0.5 = 128.0, so 128. A scaled
// value below 1 gives 0, and so do negatives and NaN, since the negated comparison is true for
// NaN. A scaled value of 255 or more, from 1.0 upward, gives 255.
uint8_t toByte(float value) {
  const float scaled = value * 255.0f + 0.5f;
  if (!(scaled >= 1.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled);
}

// Each byte becomes two uppercase digits, high nibble first, so the bytes 0x41 0x40 give "4140";
// an empty input gives an empty string.
std::string upperHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

namespace {

// One part of a parsed address; empty when the address has none.
std::string urlPart(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // Both a missing part and a failed call give an empty string. Text that libcurl allocated must
  // be released with curl_free.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string part(text);
  curl_free(text);
  return part;
}

}  // namespace

// https is accepted for any host and plain http only for the loopback names. An address that does
// not parse, has no host, or carries a user name or password gives false.
bool acceptableEndpoint(const std::string& address) {
  // Parsed as libcurl will use it: in "http://127.0.0.1:x@elsewhere/" the host is elsewhere.
  const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  // curl_url() returns null when it cannot allocate. The unique_ptr frees the handle on every
  // return.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  // A user name or password in the address is refused whatever the host: it has no use here
  // and only serves to make an address read as another.
  if (!urlPart(url.get(), CURLUPART_USER).empty() || !urlPart(url.get(), CURLUPART_PASSWORD).empty()) return false;
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  // The host is compared in the form libcurl returns it, so the IPv6 loopback has to match in its
  // bracketed form.
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

// ---------------------------------------------------------------------------------------------
// 2. The PNG in memory
// ---------------------------------------------------------------------------------------------

namespace {

// The photo as width × height × 3 bytes; false when memory runs out.
bool rgbBytes(const SubmissionRequest& request, std::vector<unsigned char>& rgb) {
  // copyPhoto has already refused non-positive sizes and pixel counts above limits.maxPixels
  // before this runs.
  const size_t pixels = static_cast<size_t>(request.width) * static_cast<size_t>(request.height);
  try {
    rgb.resize(pixels * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Source pixels are `channels` floats apart, and only the first three are taken. With 4
  // channels, pixel 2 reads floats 8, 9 and 10 and writes bytes 6, 7 and 8.
  for (size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = toByte(request.rgb[p * request.channels + c]);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 3. The request
// ---------------------------------------------------------------------------------------------

namespace {

// The answer read so far, never more than its cap.
struct Answer {
  std::string text;
  // cap comes from request.maxAnswerBytes; cut records that the service sent more than that.
  size_t cap = 0;
  bool cut = false;
};

// Keeps the answer up to its cap; past it the transfer stops (returning less than was given
// makes libcurl end it).
size_t collectBody(char* data, size_t size, size_t count, void* target) {
  auto& answer = *static_cast<Answer*>(target);
  const size_t bytes = size * count;
  // text never grows past cap, so this cannot wrap. With cap 100, 90 bytes held and a 30-byte
  // chunk, 10 bytes are kept, cut is set and 0 is returned.
  const size_t room = answer.cap - answer.text.size();
  answer.text.append(data, std::min(bytes, room));
  if (bytes <= room) return bytes;
  answer.cut = true;
  return 0;
}

// Called by libcurl about once a second, and on every bit of progress: non-zero stops it.
int checkCancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A request without a cancel flag passes null, and then the transfer is never stopped from here.
  const auto* flag = static_cast<const std::atomic<bool>*>(cancel);
  return flag && *flag ? 1 : 0;
}

// Owns the libcurl objects of one request, so each early return in post frees whatever was
// created.
struct CurlParts {
  CURL* handle = nullptr;
  curl_mime* form = nullptr;
  curl_slist* headers = nullptr;
  ~CurlParts() {
    curl_mime_free(form);
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

bool initialiseCurl() {
  // The function-local static calls curl_global_init once, on the first call, under C++'s
  // thread-safe initialisation. Later calls reuse the stored result, so a failed initialisation is
  // not retried.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  return global == CURLE_OK;
}

std::string post(const SubmissionRequest& request, const std::vector<unsigned char>& png) {
  // "Failed1" marks a libcurl setup failure. "Failed" marks a refused address or a failed
  // transfer.
  if (!initialiseCurl()) return "Failed1";
  CurlParts curl;
  curl.handle = curl_easy_init();
  if (!curl.handle) return "Failed1";
  if (!acceptableEndpoint(request.endpoint)) {
    reportDiagnostic("Photo submission: refusing the address " + request.endpoint + " (https:// only)");
    return "Failed";
  }

  curl.form = curl_mime_init(curl.handle);
  curl_mimepart* part = curl_mime_addpart(curl.form);
  curl_mime_name(part, "userfile");
  curl_mime_data(part, reinterpret_cast<const char*>(png.data()), png.size());
  curl_mime_filename(part, "data");
  curl_mime_type(part, "image/png");
  part = curl_mime_addpart(curl.form);
  curl_mime_name(part, "email");
  // The temporary string dies at the end of the statement; curl_mime_data copies the bytes it is
  // given.
  curl_mime_data(part, upperHex(request.email).c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(curl.form);
  curl_mime_name(part, "product");
  curl_mime_data(part, (request.product + " MacOS").c_str(), CURL_ZERO_TERMINATED);

  // A header name with an empty value removes the Expect: 100-continue that libcurl adds to larger
  // POSTs. The body is then sent without waiting for the server's go-ahead.
  curl.headers = curl_slist_append(nullptr, "Expect:");
  Answer answer;
  answer.cap = request.maxAnswerBytes;
  curl_easy_setopt(curl.handle, CURLOPT_URL, request.endpoint.c_str());
  curl_easy_setopt(curl.handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.handle, CURLOPT_MIMEPOST, curl.form);
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.handle, CURLOPT_VERBOSE, 1L);
  // The transfer-info callback is only called when NOPROGRESS is 0, so cancellation depends on
  // this line.
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, checkCancel);
  curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  // Keeps libcurl from using signals, which it requires when transfers run outside the main
  // thread, as BackgroundSubmission's do.
  curl_easy_setopt(curl.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT, request.transferTimeoutSeconds);
  const CURLcode outcome = curl_easy_perform(curl.handle);
  if (outcome == CURLE_ABORTED_BY_CALLBACK) return kSubmissionCancelled;
  // This is checked before the outcome, because stopping in collectBody makes libcurl report a
  // write error rather than success.
  if (answer.cut) return "Failed: the service's answer is longer than " + std::to_string(answer.cap) + " bytes";
  // On success the result is the service's own answer text, which submissionToast compares with
  // "ok".
  return outcome == CURLE_OK ? answer.text : "Failed";
}

std::string supportText() { return std::string(kSupportAddress) + "."; }

// The photo's 8-bit copy into rgb, after the refusals that need no copy; the refusal's text,
// or empty when it may go.
std::string copyPhoto(const SubmissionRequest& request, std::vector<unsigned char>& rgb) {
  // The 64-bit product cannot overflow for any two int sizes before it is compared with maxPixels.
  const uint64_t pixels = static_cast<uint64_t>(request.width) * static_cast<uint64_t>(request.height);
  if (pixels > request.limits.maxPixels)
    return "Image is too big. Please, send it to our support email: " + supportText();
  if (!request.rgb || request.width <= 0 || request.height <= 0 || (request.channels != 3 && request.channels != 4))
    return "Encoding Failed";
  if (!rgbBytes(request, rgb)) return "Encoding Failed";
  return {};
}

// Encoding, the size check and the request, from the photo's bytes.
std::string sendRgbBytes(const SubmissionRequest& request, const std::vector<unsigned char>& rgb) {
  std::vector<unsigned char> png;
  // A non-zero return is lodepng's error code.
  if (lodepng::encode(png, rgb, static_cast<unsigned>(request.width), static_cast<unsigned>(request.height), LCT_RGB,
                      8) != 0)
    return "Encoding Failed";
  if (png.size() > request.limits.maxPngBytes)
    return "Data is too big. Please, send it to our support email: " + supportText();
  try {
    // Exceptions from post become the result text instead of leaving the function. On the
    // background thread, an uncaught exception would end the program.
    return post(request, png);
  } catch (const std::exception& failure) {
    return std::string("Exception ") + failure.what();
  }
}

}  // namespace

const char* const kSubmissionCancelled = "Cancelled";

// Blocks the calling thread until the request ends; it can only be stopped through request.cancel.
std::string submitPhoto(const SubmissionRequest& request) {
  std::vector<unsigned char> rgb;
  const std::string refused = copyPhoto(request, rgb);
  return refused.empty() ? sendRgbBytes(request, rgb) : refused;
}

// Setting cancel_ makes checkCancel stop a running transfer at its next call, so the join does not
// wait out the transfer timeout.
BackgroundSubmission::~BackgroundSubmission() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

// The photo is copied here on the caller's thread, so request.rgb need only stay valid until start
// returns. A refusal is delivered through result_ like any other outcome.
bool BackgroundSubmission::start(const SubmissionRequest& request) {
  if (running()) return false;
  if (thread_.joinable()) thread_.join();
  cancel_ = false;
  done_ = false;
  result_.clear();
  std::vector<unsigned char> rgb;
  const std::string refused = copyPhoto(request, rgb);
  SubmissionRequest own = request;
  // Pointing cancel at cancel_ lets the destructor stop this thread's transfer.
  own.rgb = nullptr;  // the thread works on its bytes
  own.cancel = &cancel_;
  thread_ = std::thread([this, own, refused, rgb = std::move(rgb)]() mutable {
    result_ = refused.empty() ? sendRgbBytes(own, rgb) : refused;
    // The copy is freed before done_ is set, so its memory is gone by the time finished() reports.
    std::vector<unsigned char>().swap(rgb);
    done_ = true;
  });
  return true;
}

// Returns true once, when the thread has set done_, and joins it so result_ can be read without a
// race. Later calls return false because the thread is no longer joinable.
bool BackgroundSubmission::finished() {
  if (!thread_.joinable() || !done_) return false;
  thread_.join();
  return true;
}

// ---------------------------------------------------------------------------------------------
// 4. Outcome toasts
// ---------------------------------------------------------------------------------------------

std::string shortAnswer(const std::string& answer) {
  // An answer over 300 characters is cut to its first 300 plus "...", so a 1000-character error
  // shows 303 characters.
  constexpr size_t kShown = 300;
  return answer.size() <= kShown ? answer : answer.substr(0, kShown) + "...";
}

SubmissionToast submissionToast(const std::string& result, const std::string& productTitle) {
  // Only the exact text "ok" counts as success, with 5000 against 30000 for every other result.
  // "Cancelled" and refusals take the error branch with the product title in the heading.
  if (result == "ok") return {5000, "Thank you!", "Your photo has been uploaded"};
  return {30000, shortAnswer(result), productTitle + " Error"};
}

}  // namespace online
