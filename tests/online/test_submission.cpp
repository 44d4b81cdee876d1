// Photo submission against a small HTTP server of this test on 127.0.0.1: the form's parts,
// the outcomes, the limits refused before any connection, the timeouts; and xdg-open getting
// the address as one argument.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "browser.h"
#include "photo_submission.h"
#include "test_server.h"

using namespace online;
using online_test::TestServer;

namespace {

// A port on which nothing listens: bound once, then closed.
std::string deadUrl() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/submitimage.php";
}

struct Part {
  std::string headers, body;
};

// The multipart parts of a request, by name, in order of appearance.
std::vector<std::pair<std::string, Part>> parseMultipart(const std::string& request) {
  const size_t marker = request.find("boundary=");
  const std::string boundary = "--" + request.substr(marker + 9, request.find("\r\n", marker) - marker - 9);
  std::vector<std::pair<std::string, Part>> parts;
  size_t at = request.find(boundary, request.find("\r\n\r\n"));
  while (at != std::string::npos) {
    const size_t start = at + boundary.size() + 2;
    const size_t next = request.find("\r\n" + boundary, start);
    if (next == std::string::npos) break;
    const std::string block = request.substr(start, next - start);
    const size_t split = block.find("\r\n\r\n");
    Part part{block.substr(0, split), block.substr(split + 4)};
    const size_t name = part.headers.find("name=\"") + 6;
    parts.emplace_back(part.headers.substr(name, part.headers.find('"', name) - name), part);
    at = next + 2;
  }
  return parts;
}

struct Photo {
  int width, height;
  std::vector<float> rgb;
};

// Values at and around the rounding and clamping points, and NaN.
Photo testPhoto() {
  Photo photo{5, 3, {}};
  const float values[] = {-0.2f, 0.001f, 0.5f, 1.0f, 1.3f, 0.25f, NAN};
  for (int i = 0; i < photo.width * photo.height * 3; ++i) photo.rgb.push_back(values[i % 7]);
  return photo;
}

SubmissionRequest requestFor(const Photo& photo, const std::string& url) {
  SubmissionRequest request;
  request.rgb = photo.rgb.data();
  request.width = photo.width;
  request.height = photo.height;
  request.email = "ann@example.org";
  request.product = "Lumadermix Skin Mask";
  request.endpoint = url;
  request.connectTimeoutSeconds = 2;
  request.transferTimeoutSeconds = 2;
  return request;
}

}  // namespace

TEST(Submission, ByteConversionRoundsAndClamps) {
  const std::pair<float, int> cases[] = {{-0.2f, 0},  {0.001f, 0}, {0.002f, 1}, {0.5f, 128},
                                         {1.0f, 255}, {1.3f, 255}, {NAN, 0},    {INFINITY, 255}};
  for (const auto& [value, byte] : cases) EXPECT_EQ(toByte(value), byte) << value;
}

TEST(Submission, FormCarriesPngHexEmailAndProduct) {
  const Photo photo = testPhoto();
  TestServer server("ok");
  for (const std::string email : {"ann@example.org", ""}) {
    SubmissionRequest request = requestFor(photo, server.url());
    request.email = email;
    ASSERT_EQ(submitPhoto(request), "ok");
    const auto parts = parseMultipart(server.request);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, "userfile");
    EXPECT_NE(parts[0].second.headers.find("filename=\"data\""), std::string::npos);
    EXPECT_NE(parts[0].second.headers.find("Content-Type: image/png"), std::string::npos);
    EXPECT_EQ(parts[1].first, "email");
    EXPECT_EQ(parts[1].second.body, email.empty() ? "" : "616E6E406578616D706C652E6F7267");
    EXPECT_EQ(parts[2].first, "product");
    EXPECT_EQ(parts[2].second.body, "Lumadermix Skin Mask MacOS");
    EXPECT_EQ(server.request.find("Expect: 100-continue"), std::string::npos);

    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    const std::string& png = parts[0].second.body;
    ASSERT_EQ(lodepng::decode(pixels, width, height, reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                              LCT_RGB, 8),
              0u);
    ASSERT_EQ(width, 5u);
    ASSERT_EQ(height, 3u);
    for (size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], toByte(photo.rgb[i])) << i;
  }
}

TEST(Submission, OutcomesBecomeTheirToasts) {
  const Photo photo = testPhoto();
  struct Case {
    std::string answer;
    int milliseconds;
    std::string message, title;
  } cases[] = {
      {"ok", 5000, "Thank you!", "Your photo has been uploaded"},
      {"ok\n", 30000, "ok\n", "Lumadermix Skin Mask Error"},
      {"Quota exceeded", 30000, "Quota exceeded", "Lumadermix Skin Mask Error"},
  };
  for (const Case& c : cases) {
    TestServer server(c.answer);
    const SubmissionToast toast = submissionToast(submitPhoto(requestFor(photo, server.url())), "Lumadermix Skin Mask");
    EXPECT_EQ(toast.milliseconds, c.milliseconds) << c.answer;
    EXPECT_EQ(toast.message, c.message);
    EXPECT_EQ(toast.title, c.title);
  }
}

TEST(Submission, LimitsAreRefusedBeforeAnyConnection) {
  const Photo photo = testPhoto();
  TestServer server("ok");
  const std::string support = "Please, send it to our support email: support@lumadermix.example.";

  SubmissionRequest big = requestFor(photo, server.url());
  big.rgb = nullptr;  // never read: the pixel count alone refuses it
  big.width = 6001;
  big.height = 6000;
  EXPECT_EQ(submitPhoto(big), "Image is too big. " + support);

  SubmissionRequest heavy = requestFor(photo, server.url());
  heavy.limits.maxPngBytes = 20;
  EXPECT_EQ(submitPhoto(heavy), "Data is too big. " + support);

  SubmissionRequest plain = requestFor(photo, "http://lumadermix.example/submitimage.php");
  EXPECT_EQ(submitPhoto(plain), "Failed");
  EXPECT_EQ(server.connections(), 0);

  SubmissionRequest atLimit = requestFor(photo, server.url());
  atLimit.limits.maxPixels = 15;  // 5 × 3: exactly at the limit is sent
  EXPECT_EQ(submitPhoto(atLimit), "ok");
  EXPECT_EQ(server.connections(), 1);
}

TEST(Submission, UnreachableOrSilentServerFailsWithinTheTimeout) {
  const Photo photo = testPhoto();
  TestServer silent("", true);
  for (const std::string& url : {deadUrl(), silent.url()}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(submitPhoto(requestFor(photo, url)), "Failed") << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << url;
  }
}

TEST(Submission, EndlessAnswerIsCutAndShortened) {
  const Photo photo = testPhoto();
  TestServer endless(std::string(16384, 'A'), false, true);
  const auto start = std::chrono::steady_clock::now();
  const std::string result = submitPhoto(requestFor(photo, endless.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(result, "Failed: the service's answer is longer than 4096 bytes");
  // A long answer within the cap is shown cut to a few lines.
  TestServer wordy(std::string(4000, 'B'));
  const SubmissionToast toast = submissionToast(submitPhoto(requestFor(photo, wordy.url())), "Lumadermix Skin Mask");
  EXPECT_EQ(toast.message, std::string(300, 'B') + "...");
}

// The window's way: the request runs on its own thread, on a copy of the photo, and Cancel
// ends a request the service never answers.
TEST(Submission, BackgroundSubmissionFinishesOrCancels) {
  TestServer server("ok");
  TestServer silent("", true);
  struct Case {
    std::string url;
    bool cancel;
    std::string result;
  } cases[] = {{server.url(), false, "ok"}, {silent.url(), true, kSubmissionCancelled}};
  for (const Case& c : cases) {
    BackgroundSubmission submission;
    {
      const Photo photo = testPhoto();
      SubmissionRequest request = requestFor(photo, c.url);
      request.transferTimeoutSeconds = 60;
      ASSERT_TRUE(submission.start(request));
      EXPECT_FALSE(submission.start(request)) << "one submission at a time";
    }  // the photo is gone; the thread has its own bytes
    if (c.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(submission.running());
      submission.cancel();
    }
    const auto start = std::chrono::steady_clock::now();
    while (!submission.finished() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(submission.running()) << c.url;
    EXPECT_EQ(submission.result(), c.result) << c.url;
  }
}

TEST(Submission, OnlyHttpsOrLoopbackHostsAsParsedAreAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/submit", true},
      {"http://[::1]:8080/submit", true},
      {"https://example.invalid/submit", true},
      {"http://example.invalid/", false},
      {"http://127.0.0.1:x@example.invalid/", false},
      {"http://127.0.0.1:8080@example.invalid/submit", false},
      {"http://localhost:80@10.0.0.5/submit", false},
      {"http://[::1]:x@example.invalid/", false},
      {"http://127.0.0.1.example.invalid/", false},
      {"http://localhost.example.invalid/", false},
      {"ftp://127.0.0.1/", false},
      {"not an address", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(acceptableEndpoint(url), accepted) << url;
}

TEST(Submission, AddressesComeFromTheSettingsWithHttpsDefaults) {
  EXPECT_EQ(submissionEndpoint("Test Group"), "https://lumadermix.example/submitimage.php");
  EXPECT_EQ(licencePageAddress("Test Group"), "https://lumadermix.example/EULA.html");
}

TEST(Browser, AddressReachesXdgOpenAsOneArgument) {
  // A stand-in xdg-open on PATH records its arguments.
  const std::string folder = std::string(std::getenv("TMPDIR")) + "/fakebin";
  std::system(("mkdir -p " + folder).c_str());
  const std::string record = folder + "/args";
  std::remove(record.c_str());
  {
    std::ofstream script(folder + "/xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << record << ".part\nmv " << record
           << ".part " << record << "\n";
  }
  std::system(("chmod +x " + folder + "/xdg-open").c_str());
  setenv("PATH", (folder + ":" + std::getenv("PATH")).c_str(), 1);

  const std::string url = "https://lumadermix.example/EULA.html?a=1&b=$(touch x);echo hi";
  ASSERT_TRUE(openInBrowser(url));
  std::string recorded;
  for (int i = 0; i < 200 && recorded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    recorded = text.str();
  }
  EXPECT_EQ(recorded, "[" + url + "]\n");
  EXPECT_FALSE(openInBrowser("-h"));
  EXPECT_FALSE(openInBrowser("file:///etc/passwd"));
}
