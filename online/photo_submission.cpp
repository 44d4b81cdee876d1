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

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "settings.h"

namespace online {

// ---------------------------------------------------------------------------------------------
// 1. Addresses and small helpers
// ---------------------------------------------------------------------------------------------

const char* const kSupportAddress = "support@lumadermix.example";

std::string submissionEndpoint(const std::string& settingsGroup) {
  return getFromReg(settingsGroup, "submitServer", "https://lumadermix.example/submitimage.php");
}

std::string licencePageAddress(const std::string& settingsGroup) {
  return getFromReg(settingsGroup, "eulaPage", "https://lumadermix.example/EULA.html");
}

uint8_t toByte(float value) {
  const float scaled = value * 255.0f + 0.5f;
  if (!(scaled >= 1.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled);
}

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

bool acceptableEndpoint(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                               "http://[::1]:", "http://[::1]/"})
    if (url.rfind(loopback, 0) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// 2. The PNG in memory
// ---------------------------------------------------------------------------------------------

bool encodePng(const SubmissionRequest& request, std::vector<unsigned char>& png) {
  const size_t pixels = static_cast<size_t>(request.width) * static_cast<size_t>(request.height);
  std::unique_ptr<unsigned char[]> rgb(new (std::nothrow) unsigned char[pixels * 3]);
  if (!rgb) return false;
  for (size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = toByte(request.rgb[p * request.channels + c]);
  return lodepng::encode(png, rgb.get(), static_cast<unsigned>(request.width),
                         static_cast<unsigned>(request.height), LCT_RGB, 8) == 0;
}

// ---------------------------------------------------------------------------------------------
// 3. The request
// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t kMaxChunk = 100000;

// Keeps chunks of 1..100000 bytes; every chunk counts as consumed so the transfer goes on.
size_t collectBody(char* data, size_t size, size_t count, void* body) {
  const size_t bytes = size * count;
  if (bytes >= 1 && bytes <= kMaxChunk) static_cast<std::string*>(body)->append(data, bytes);
  return bytes;
}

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
  static const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  return global == CURLE_OK;
}

std::string post(const SubmissionRequest& request, const std::vector<unsigned char>& png) {
  if (!initialiseCurl()) return "Failed1";
  CurlParts curl;
  curl.handle = curl_easy_init();
  if (!curl.handle) return "Failed1";
  if (!acceptableEndpoint(request.endpoint)) {
    std::fprintf(stderr, "Photo submission: refusing the address %s (https:// only)\n", request.endpoint.c_str());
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
  curl_mime_data(part, upperHex(request.email).c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(curl.form);
  curl_mime_name(part, "product");
  curl_mime_data(part, (request.product + " MacOS").c_str(), CURL_ZERO_TERMINATED);

  curl.headers = curl_slist_append(nullptr, "Expect:");
  std::string body;
  curl_easy_setopt(curl.handle, CURLOPT_URL, request.endpoint.c_str());
  curl_easy_setopt(curl.handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.handle, CURLOPT_MIMEPOST, curl.form);
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT, request.transferTimeoutSeconds);
  return curl_easy_perform(curl.handle) == CURLE_OK ? body : "Failed";
}

}  // namespace

std::string submitPhoto(const SubmissionRequest& request) {
  const std::string support = std::string(kSupportAddress) + ".";
  const uint64_t pixels = static_cast<uint64_t>(request.width) * static_cast<uint64_t>(request.height);
  if (pixels > request.limits.maxPixels) return "Image is too big. Please, send it to our support email: " + support;
  if (!request.rgb || request.width <= 0 || request.height <= 0 || (request.channels != 3 && request.channels != 4))
    return "Encoding Failed";
  std::vector<unsigned char> png;
  if (!encodePng(request, png)) return "Encoding Failed";
  if (png.size() > request.limits.maxPngBytes)
    return "Data is too big. Please, send it to our support email: " + support;
  try {
    return post(request, png);
  } catch (const std::exception& failure) {
    return std::string("Exception ") + failure.what();
  }
}

// ---------------------------------------------------------------------------------------------
// 4. Outcome toasts
// ---------------------------------------------------------------------------------------------

SubmissionToast submissionToast(const std::string& result, const std::string& productTitle) {
  if (result == "ok") return {5000, "Thank you!", "Your photo has been uploaded"};
  return {30000, result, productTitle + " Error"};
}

}  // namespace online
