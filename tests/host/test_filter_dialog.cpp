// The filter with its dialog: the editor window opens in a virtual X server, the user presses
// Enter (apply) through xdotool, and the layer mask that comes back is the engine's mask for the
// same settings. Runs under xvfb-run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "document_files.h"
#include "test_host.h"

namespace {

std::string env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

TEST(FilterDialog, EnterInTheEditorAppliesTheMask) {
  testhost::Host host(env("LM_BUILD_DIR") + "/lib/libLumadermixSkinMask.so");
  ASSERT_TRUE(host.ok()) << host.error();
  testhost::Document document;
  std::string error;
  ASSERT_TRUE(testhost::loadDocument(env("LM_SOURCE_DIR") + "/samples/portrait.png", 8, document, error)) << error;
  document.layerMask.emplace(8, document.width, document.height);
  const testhost::Document before = document;

  // The user: once the window is there, Enter until it closes.
  std::atomic<bool> done{false};
  std::thread user([&] {
    while (!done) {
      std::system(
          "xdotool search --sync --onlyvisible --name 'Lumadermix Skin Mask' windowfocus --sync "
          "key Return >/dev/null 2>&1");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const testhost::RunOutcome outcome = host.run(document, testhost::HostOptions{}, true);
  done = true;
  // xdotool --sync waits for a window; a last one that never comes ends with the X server.
  user.detach();

  ASSERT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.selectors, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(document.colour, before.colour);

  auto create = reinterpret_cast<void* (*)()>(host.symbol("createInstance"));
  auto clear = reinterpret_cast<void (*)(void*)>(host.symbol("clearInstance"));
  auto process = reinterpret_cast<int (*)(void*, float*, unsigned, unsigned, void (*)(void*, float))>(
      host.symbol("processImageFromMemory"));
  auto settings = reinterpret_cast<int (*)(void*, const char*)>(host.symbol("setSettingsFromJson"));
  const int width = document.width, height = document.height;
  std::vector<float> rgba(static_cast<size_t>(width) * height * 4, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        rgba[(static_cast<size_t>(y) * width + x) * 4 + c] = static_cast<float>(before.colour[c].get(x, y)) / 255.0f;
  void* engine = create();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(settings(engine, R"({"Scale":0})"), 0);  // the filter's portrait choice: automatic
  ASSERT_EQ(process(engine, rgba.data(), width, height, nullptr), 0);
  clear(engine);
  size_t differing = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float a = rgba[(static_cast<size_t>(y) * width + x) * 4 + 3];
      differing += document.layerMask->get(x, y) != std::min(std::floor(std::max(a, 0.0f) * 255.0f + 0.5f), 255.0f);
    }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
