// The GIMP plug-in in GIMP's batch mode: on the sample portrait it adds a layer mask equal to
// the engine's mask for the settings kept from an earlier run, and leaves the colours as they
// were. Skipped where GIMP 2.10 is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "document_files.h"
#include "test_host.h"

namespace {

std::string env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

testhost::Document load(const std::string& path) {
  testhost::Document document;
  std::string error;
  EXPECT_TRUE(testhost::loadDocument(path, 8, document, error)) << error;
  return document;
}

TEST(GimpPlugin, BatchRunAddsTheEnginesMaskAndKeepsTheColours) {
  if (!onPath("gimp-console-2.10")) GTEST_SKIP() << "GIMP 2.10 is not installed";
  const std::string scratch = env("TMPDIR");
  const std::string gimpDir = scratch + "/gimp";
  const std::string sample = env("LM_SOURCE_DIR") + "/samples/portrait.png";
  const std::string maskFile = scratch + "/mask.png", colourFile = scratch + "/colours.png";
  ASSERT_EQ(std::system(("rm -rf '" + gimpDir + "' && mkdir -p '" + gimpDir + "'").c_str()), 0);
  std::remove(maskFile.c_str());
  std::remove(colourFile.c_str());
  {
    // Only this plug-in and the two GIMP's batch run needs: GIMP starts in seconds.
    std::ofstream rc(gimpDir + "/gimprc");
    const std::string system = env("LM_GIMP_PLUGIN_DIR");
    rc << "(plug-in-path \"" << env("LM_BUILD_DIR") << "/gimp-plug-ins:" << system << "/file-png:" << system
       << "/script-fu\")\n";
    // Settings the user chose in an earlier run.
    std::ofstream kept(gimpDir + "/lumadermix-skin-mask.json");
    kept << R"({"Alpha1":0.8,"SkinType":0,"Scale":0,"Layer":1})";
  }
  const std::string script =
      "(let* ((image (car (file-png-load RUN-NONINTERACTIVE \"" + sample +
      "\" \"\")))"
      "       (layer (car (gimp-image-get-active-layer image))))"
      "  (plug-in-lumadermix-skin-mask RUN-NONINTERACTIVE image layer \"\")"
      "  (gimp-edit-copy (car (gimp-layer-get-mask layer)))"
      "  (let* ((copy (car (gimp-edit-paste-as-new-image))))"
      "    (file-png-save RUN-NONINTERACTIVE copy (car (gimp-image-get-active-drawable copy)) \"" +
      maskFile +
      "\" \"\" 0 9 0 0 0 0 0))"
      "  (gimp-layer-remove-mask layer MASK-DISCARD)"
      "  (file-png-save RUN-NONINTERACTIVE image layer \"" +
      colourFile + "\" \"\" 0 9 0 0 0 0 0))";
  // In sanitizer builds the plug-in process checks for leaks at exit, where GIMP's own
  // libraries keep theirs; the engine's leaks are checked by the other host tests.
  const std::string asan =
      env("ASAN_OPTIONS").empty() ? "" : "ASAN_OPTIONS='" + env("ASAN_OPTIONS") + ":detect_leaks=0' ";
  // First a skin type no mask exists for: the call fails with its reason and adds no mask.
  const std::string refused =
      "(let* ((image (car (file-png-load RUN-NONINTERACTIVE \"" + sample +
      "\" \"\")))"
      "       (layer (car (gimp-image-get-active-layer image))))"
      "  (plug-in-lumadermix-skin-mask RUN-NONINTERACTIVE image layer \"{\\\"SkinType\\\":42}\")"
      "  (gimp-message \"REFUSED-RETURNED\"))";
  const std::string command = asan + "GIMP2_DIRECTORY='" + gimpDir + "' LUMADERMIX_LIBRARY='" + env("LM_BUILD_DIR") +
                              "/lib/libLumadermixSkinMask.so' timeout 600 gimp-console-2.10 -i -d -f -b '" + refused +
                              "' -b '" + script + "' -b '(gimp-quit 0)' > '" + scratch + "/gimp.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "see " << scratch << "/gimp.log";
  {
    std::ifstream in(scratch + "/gimp.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Settings not accepted"), std::string::npos) << log;
    EXPECT_EQ(log.find("REFUSED-RETURNED"), std::string::npos) << "SkinType 42 must fail the call: " << log;
  }

  const testhost::Document original = load(sample);
  const testhost::Document colours = load(colourFile);
  const testhost::Document mask = load(maskFile);
  ASSERT_EQ(mask.width, original.width);
  ASSERT_EQ(mask.height, original.height);
  EXPECT_EQ(colours.colour, original.colour) << "the layer's colours stay as they were";

  // The engine's mask for the same pixels and the kept settings.
  testhost::Host host(env("LM_BUILD_DIR") + "/lib/libLumadermixSkinMask.so");
  ASSERT_TRUE(host.ok()) << host.error();
  auto create = reinterpret_cast<void* (*)()>(host.symbol("createInstance"));
  auto clear = reinterpret_cast<void (*)(void*)>(host.symbol("clearInstance"));
  auto settings = reinterpret_cast<int (*)(void*, const char*)>(host.symbol("setSettingsFromJson"));
  auto process = reinterpret_cast<int (*)(void*, float*, unsigned, unsigned, void (*)(void*, float))>(
      host.symbol("processImageFromMemory"));
  const int width = original.width, height = original.height;
  std::vector<float> rgba(static_cast<size_t>(width) * height * 4, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        rgba[(static_cast<size_t>(y) * width + x) * 4 + c] = static_cast<float>(original.colour[c].get(x, y)) / 255.0f;
  void* engine = create();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(settings(engine, R"({"Alpha1":0.8,"SkinType":0,"Scale":0,"Layer":1})"), 0);
  ASSERT_EQ(process(engine, rgba.data(), width, height, nullptr), 0);
  clear(engine);

  size_t differing = 0, skin = 0;
  double largest = 0.0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float a = rgba[(static_cast<size_t>(y) * width + x) * 4 + 3];
      const double want = std::min(std::floor(std::max(a, 0.0f) * 255.0f + 0.5f), 255.0f);
      differing += mask.colour[0].get(x, y) != want;
      largest = std::max(largest, std::fabs(mask.colour[0].get(x, y) - want));
      skin += want > 128;
    }
  EXPECT_EQ(differing, 0u) << "largest difference " << largest;
  EXPECT_GT(skin, 1000u);
}

}  // namespace
