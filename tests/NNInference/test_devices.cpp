// Device discovery, ranking and selection, and the back end's fall-back to the next
// device after a failed run. Registered twice: with two PoCL devices and with one.
#include <algorithm>
#include <cstdlib>

#include "ModelLogic.h"
#include "nn_test_support.h"
#include "settings.h"

namespace {

// The table checks how rateDevice ranks devices: each GPU outranks the accelerator, which outranks
// the CPU, and the two GPU names get different ratings. A type with both GPU and CPU bits rates 0,
// and so does the listed software render driver. keepDevice drops a GPU at 1400 and keeps one at
// 1401, while a CPU is kept at 512.
TEST(DeviceRating, RatesByTypeAndName) {
  struct Case {
    cl_device_type type;
    const char* name;
    int rating;
  };
  const Case cases[] = {
      {CL_DEVICE_TYPE_GPU, "Radeon Pro", 1000},
      {CL_DEVICE_TYPE_GPU, "Intel(R) Iris(R) Xe", 500},
      {CL_DEVICE_TYPE_ACCELERATOR, "FPGA", 100},
      {CL_DEVICE_TYPE_CPU, "pthread-skylake", 1},
      {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU, "combined", 0},
      {CL_DEVICE_TYPE_GPU, "Microsoft Basic Render Driver", 0},
  };
  // Streaming the name into the failure message shows which row broke.
  for (const Case& c : cases) EXPECT_EQ(NNInference::rateDevice(c.type, c.name), c.rating) << c.name;
  EXPECT_FALSE(NNInference::keepDevice(CL_DEVICE_TYPE_GPU, 1400));
  EXPECT_TRUE(NNInference::keepDevice(CL_DEVICE_TYPE_GPU, 1401));
  EXPECT_TRUE(NNInference::keepDevice(CL_DEVICE_TYPE_CPU, 512));
}

// Counts the devices with no platform skipped (mask 0), using a throwaway engine. The tests use it
// to bound their index loops, to skip when fewer than two devices exist, and to build an index
// past the end.
int availableDevices() {
  NNInference probe;
  std::vector<DEVICES> list;
  probe.getOpenCLDeviceList(list, 0);
  return int(list.size());
}

class DeviceTest : public ::testing::Test {
 protected:
  // Each test starts with no collected errors and no injected device failure. The platform skip is
  // reset to 0 under both key spellings, because ThePlatformSkipSettingHidesThePlatform sets it to
  // 1 and the next test would otherwise see no devices.
  void SetUp() override {
    clearEngineErrors();
    unsetenv("LUMADERMIX_NN_FAIL_DEVICE");
    setToReg("AIlayers", "OpenCLPlatformSkip", "0");
    setToReg("AILayers", "OpenCLPlatformSkip", "0");
  }
  // The failure variable is removed again here as well, so a test that stops at a failed assertion
  // does not leave it set for later tests.
  void TearDown() override { unsetenv("LUMADERMIX_NN_FAIL_DEVICE"); }

  // Input of 3 channels, then relu, then invert, so each output element is 1 - max(x, 0). The
  // fall-back test checks this on element 0.
  static std::vector<uint8_t> model() {
    CNNWriter writer(5);
    writer.op("inve", {writer.op("relu", {writer.input(3)})});
    return writer.bytes();
  }
  // Returns an empty image when initModel fails. The run is always 6 wide, 4 high and 3 channels
  // deep, so the input must hold 72 floats.
  static image_template<float> runOn(ModelLogicOpenCL& backend, const std::vector<uint8_t>& bytes,
                                     const std::vector<float>& input) {
    if (!backend.initModel(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()), "", "")) return {};
    return backend.runModel(input.data(), 6, 4, 3);
  }
};

TEST_F(DeviceTest, ListsSortsAndSkipsPlatforms) {
  NNInference engine;
  std::vector<DEVICES> list;
  ASSERT_TRUE(engine.getOpenCLDeviceList(list, 0));
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(engine.deviceCount, int(list.size()));
  // Each rating is at least the next one's, so the list is sorted from best device to worst.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].rating, list[i].rating);
  for (const DEVICES& device : list) {
    EXPECT_GT(device.memoryMB, 0);
    EXPECT_GT(device.maxWorkGroupSize, 0u);
    EXPECT_NE(std::string(device.platformName), "");
  }
  // Bit 0 skips the only platform.
  ASSERT_TRUE(engine.getOpenCLDeviceList(list, 1));
  // Skipping the platform still makes the call succeed, but with an empty list and the logged
  // notice.
  EXPECT_TRUE(list.empty());
  EXPECT_NE(oclErrorLog.find("No suitable devices found."), std::string::npos);
}

// Each valid index initialises. deviceInfo states the total count, and the error prefix becomes
// "net " followed by the device title. Index `count` is one past the end: it fails, leaves the
// engine uninitialised and logs the count together with the driver hint.
TEST_F(DeviceTest, InitialisesTheDeviceAtTheGivenIndex) {
  const int count = availableDevices();
  for (int index = 0; index < count; ++index) {
    NNInference engine;
    ASSERT_TRUE(engine.initialize(index, false, "net", 0)) << oclErrorLog;
    EXPECT_EQ(engine.deviceIndex, index);
    EXPECT_NE(engine.deviceInfo.find("Number of devices: " + std::to_string(count)), std::string::npos);
    EXPECT_NE(engine.deviceTitle.find(" - "), std::string::npos);
    EXPECT_EQ(oclErrorPrefix, "net " + engine.deviceTitle);
  }
  NNInference beyond;
  EXPECT_FALSE(beyond.initialize(count, false, "net", 0));
  EXPECT_FALSE(beyond.initialized);
  EXPECT_NE(oclErrorLog.find("All devices failed for net: " + std::to_string(count) +
                             "\nPlease install or update OpenCL drivers for your hardware\n"),
            std::string::npos);
}

// The value "0" makes device 0 fail. The back end starts on device 0, so its first run fails there
// and moves on to device 1. The output is still the correct relu-then-invert value. The collected
// errors carry the first device's heading, its failure line and the switch notice.
TEST_F(DeviceTest, ARunThatFailsOnTheFirstDeviceMovesToTheNext) {
  if (availableDevices() < 2) GTEST_SKIP() << "needs two OpenCL devices";
  setenv("LUMADERMIX_NN_FAIL_DEVICE", "0", 1);
  ModelLogicOpenCL backend(0, "net");
  const std::string firstTitle = backend.engine().deviceTitle;
  const std::vector<float> input = randomTensor(6 * 4 * 3, 3);
  const image_template<float> out = runOn(backend, model(), input);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(backend.getDeviceIndex(), 1);
  EXPECT_NEAR(out.data[0], 1 - std::max(input[0], 0.0f), 1e-6f);
  const std::string errors = backend.getErrorText();
  EXPECT_NE(errors.find("net " + firstTitle), std::string::npos) << errors;
  EXPECT_NE(errors.find(firstTitle + " - Failed."), std::string::npos) << errors;
  EXPECT_NE(errors.find("Switched to : "), std::string::npos) << errors;
  // The second device keeps serving later runs.
  ASSERT_NE(backend.runModel(input.data(), 6, 4, 3).data, nullptr);
  EXPECT_EQ(backend.getDeviceIndex(), 1);
}

// Failing indices 0 to 4 cover every device on a machine with up to five. Once the list is used
// up, the run returns an empty image of width 0 and the device index becomes -1.
TEST_F(DeviceTest, WhenEveryDeviceFailsTheRunIsEmptyAndSaysSo) {
  setenv("LUMADERMIX_NN_FAIL_DEVICE", "0,1,2,3,4", 1);
  ModelLogicOpenCL backend(0, "net");
  const image_template<float> out = runOn(backend, model(), randomTensor(6 * 4 * 3, 3));
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.width, 0);
  EXPECT_EQ(backend.getDeviceIndex(), -1);
  EXPECT_NE(backend.getErrorText().find("All devices failed for net"), std::string::npos);
}

TEST_F(DeviceTest, ADeviceIndexFromTheSettingsSelectsThatDevice) {
  const int count = availableDevices();
  const std::vector<float> input = randomTensor(6 * 4 * 3, 3);
  ModelLogicOpenCL last(count - 1, "net");
  ASSERT_NE(runOn(last, model(), input).data, nullptr);
  EXPECT_EQ(last.getDeviceIndex(), count - 1);
  // An index past the list never initialises; the first run walks on and gives up.
  ModelLogicOpenCL beyond(count + 3, "net");
  EXPECT_FALSE(beyond.isLoaded());
  EXPECT_EQ(runOn(beyond, model(), input).data, nullptr);
  EXPECT_NE(beyond.getErrorText().find("All devices failed for net"), std::string::npos);
}

// Each back end hands over only its own messages. The "first" back end never initialises, and its
// error must not appear in the "second" back end's text.
TEST_F(DeviceTest, EachNetworkReportsOnlyItsOwnErrors) {
  const std::vector<uint8_t> bytes = model();
  ModelLogicOpenCL missing(availableDevices() + 3, "first");
  ModelLogicOpenCL working(0, "second");
  // A damaged record: the layer code is bytes no operation has.
  std::vector<uint8_t> damaged = bytes;
  CNNWriter writer(5);
  writer.input(3);
  // The layer code is found by writing an input-only file and adding 10 four-byte links. With
  // those sizes, the code's four bytes sit at that offset in the full file. Overwriting them with
  // 0xFF must be reported as 0xFFFFFFFF, using printable characters only.
  const size_t code = writer.bytes().size() + 10 * 4;  // past the input record's links
  std::fill(damaged.begin() + long(code), damaged.begin() + long(code) + 4, 0xFF);
  working.initModel(reinterpret_cast<const char*>(damaged.data()), unsigned(damaged.size()), "", "");
  const std::string text = working.getErrorText();
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
  EXPECT_NE(text.find("0xFFFFFFFF"), std::string::npos) << text;
  for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << text;
  EXPECT_NE(missing.getErrorText().find("All devices failed for first"), std::string::npos);
}

// A skip value of 1 hides the only platform. The engine information then reports 0 devices, and
// initModel fails with the "no suitable devices" notice.
TEST_F(DeviceTest, ThePlatformSkipSettingHidesThePlatform) {
  setToReg("AIlayers", "OpenCLPlatformSkip", "1");
  ModelLogicOpenCL backend(0, "net");
  int count = -1;
  backend.getNNEngineInformation("", &count);
  EXPECT_EQ(count, 0);
  const std::vector<uint8_t> bytes = model();
  EXPECT_FALSE(backend.initModel(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()), "", ""));
  EXPECT_NE(backend.getErrorText().find("No suitable devices found."), std::string::npos);
}

}  // namespace
