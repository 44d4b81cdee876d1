// The Python writer (tools/cnn) and the C++ writer produce the same bytes for the same
// layers, in every version. write_models.py builds the Python side of each model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CNNWriter.h"

namespace {

// Same formula as values() in write_models.py: double arithmetic, then one rounding to float.
std::vector<float> values(int count, int seed) {
  std::vector<float> out(count);
  // (i * 37 + seed * 11) % 101 lies in 0 … 100, so every value falls in -0.5 … 0.495; for i = 0
  // and seed 1 it is 11 / 101 - 0.5 ≈ -0.391. The int64_t cast keeps i * 37 from overflowing int
  // for large counts.
  for (int i = 0; i < count; ++i) out[i] = float(double((int64_t(i) * 37 + seed * 11) % 101) / 101.0 - 0.5);
  return out;
}

// Each setting is switched on at the version that first carries it (timestamp and stride offset
// from 3, two inputs from 4, output indices from 5), so write_models.py must make the same calls
// for the same version or the bytes differ.
CNNWriter buildModel(int version) {
  CNNWriter w(version);
  if (version >= 3) {
    w.setTimestamp(123456);
    w.setStrideOffsetMode(1);
  }
  if (version >= 4) w.setInputsCount(2);
  // From version 4 the input has 4 channels, so every weight count below that uses c grows with
  // it: 3 * 3 * 4 * 8 = 288 instead of 216.
  const int c = version >= 4 ? 4 : 3;
  int x = w.input(c);
  CNNWriter::Conv conv;
  conv.stride = 2, conv.dilation = version >= 2 ? 2 : 1, conv.activation = "relu";
  x = w.conv2d(x, c, 8, conv, values(3 * 3 * c * 8, 1), values(8, 2));
  CNNWriter::Conv five;
  five.filterWidth = five.filterHeight = 5, five.activation = "sigm";
  const int d = w.depthwise(x, 8, five, values(5 * 5 * 8, 3), values(8, 4));
  CNNWriter::Conv leaky;
  leaky.activation = "lre3";
  const int s = w.separable(d, 8, 6, leaky, values(3 * 3 * 8, 5), values(8 * 6, 6), values(6, 7));
  const int m = w.maxPooling(s);
  const int a = w.averagePooling(s, 3, 1);
  w.concatenate({s, a});
  w.concatenate({s, a, s});
  // Operation codes are four characters; shorter names are padded with a trailing space, as "add "
  // and "elu " show.
  for (const char* code : {"add ", "subt", "mult", "mmul"}) w.op(code, {s, a});
  for (const char* code : {"inve", "elu ", "relu", "lre3", "lre1", "mre1", "ups2", "upsb", "AX+B", "gavg", "gmax"})
    w.op(code, {m});
  w.op("none", {});
  // 30 weights are the 10 inputs times the 3 outputs.
  w.dense(m, 10, 3, values(30, 8), values(3, 9), "elu ");
  w.groupNorm(s, 3, values(6, 10), values(6, 11));
  w.reshape(s, 2, 3, 4);
  w.tile(s, 7, 5, 6);
  w.transpose(s);
  w.clip(s, -0.25f, 2.5f);
  w.split(s, 1, 4);
  w.zero(5);
  for (const char* code : {"IIRB", "IIRH", "IIRV", "ideM", "Bila", "SBlu"}) w.filter(code, {s}, {1.5f, -0.75f});
  w.filter("Satu", {s}, {0.3f});
  w.filter("Mix2", {s, a}, {1, 0.5f, -0.1f, 0.2f, 0.01f, 0.05f});
  if (version >= 5) {
    w.addOutputIndex(m);
    w.addOutputIndex(s);
  }
  return w;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

TEST(WritersAgree, PythonAndCppWriteIdenticalFiles) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "writers_agree";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string script = std::string(std::getenv("LM_SOURCE_DIR")) + "/tests/tools/write_models.py";
  const std::string command = "/usr/bin/python3 '" + script + "' '" + folder.string() + "'";
  // A non-zero status means the script failed or could not start, and the command is printed so it
  // can be rerun by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // kUnversioned is checked alongside versions 0 to 5, each against its own model_v<version>.cnn.
  for (int version : {CNNWriter::kUnversioned, 0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::vector<uint8_t> fromPython = readFile(folder / ("model_v" + std::to_string(version) + ".cnn"));
    const std::vector<uint8_t> fromCpp = buildModel(version).bytes();
    // The sizes must match first: the three-iterator std::mismatch reads fromPython for the whole
    // length of fromCpp.
    ASSERT_EQ(fromPython.size(), fromCpp.size());
    const auto mismatch = std::mismatch(fromCpp.begin(), fromCpp.end(), fromPython.begin());
    EXPECT_TRUE(mismatch.first == fromCpp.end()) << "first difference at byte " << (mismatch.first - fromCpp.begin());
  }
}
