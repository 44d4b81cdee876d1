// The model writer's byte layout: headers of each version and the payload rules that
// depend on the version. Whole files of every layer kind are checked in check_model_writer.py.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CNNWriter.h"

namespace {

// Reads word `wordIndex` at byte offset 4 × wordIndex in host byte order; memcpy avoids an
// unaligned read, and the vector must hold at least 4 × (wordIndex + 1) bytes.
int32_t wordAt(const std::vector<uint8_t>& bytes, size_t wordIndex) {
  int32_t value;
  std::memcpy(&value, bytes.data() + 4 * wordIndex, 4);
  return value;
}

constexpr int32_t kMagic = 0x6E694E4E;  // "NNin"
constexpr int32_t kLays = 0x5359414C;   // "LAYS"
constexpr int32_t kInpu = 0x75706E69;   // "inpu"

}  // namespace

TEST(CNNWriter, HeaderWordsPerVersion) {
  struct Row {
    int version;
    std::vector<int32_t> header;  // words before the first layer record
  };
  const std::vector<Row> rows = {
      {CNNWriter::kUnversioned, {1}},
      {0, {kMagic, 0, 1}},
      {2, {kMagic, 2, 1}},
      {3, {kMagic, 3, 777, 0, 1, 0, 0, 1}},  // the fourth word is reserved in version 3
      {4, {kMagic, 4, 777, 2, 1, 0, 0, 1}},
      {5, {kMagic, 5, 777, 2, 1, 0, 0, 1, 1, 0, kLays}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("version " + std::to_string(row.version));
    CNNWriter writer(row.version);
    // Versions 3 and up get timestamp 777 and stride offset mode 1 so that those values appear in
    // their header rows.
    if (row.version >= 3) {
      writer.setTimestamp(777);
      writer.setStrideOffsetMode(1);
    }
    if (row.version >= 4) writer.setInputsCount(2);
    if (row.version >= 5) writer.addOutputIndex(0);
    writer.input(3);
    const std::vector<uint8_t> bytes = writer.bytes();
    for (size_t i = 0; i < row.header.size(); ++i) EXPECT_EQ(wordAt(bytes, i), row.header[i]) << "word " << i;
    // Then the record: 10 links of -1 and the code.
    EXPECT_EQ(wordAt(bytes, row.header.size()), -1);
    EXPECT_EQ(wordAt(bytes, row.header.size() + 10), kInpu);
    const size_t inputPayload = row.version >= 4 ? 1 : 0;
    // Version 5, for example: 11 header words, 11 record words and 1 input payload word make 23
    // words, or 92 bytes.
    EXPECT_EQ(bytes.size(), 4 * (row.header.size() + 11 + inputPayload));
  }
}

TEST(CNNWriter, ConvolutionPayloadCarriesDilationFromVersion2) {
  for (int version : {1, 2}) {
    CNNWriter writer(version);
    const int in = writer.input();
    const size_t before = writer.bytes().size();
    CNNWriter::Conv conv;
    conv.filterWidth = 1, conv.filterHeight = 1, conv.stride = 2;
    writer.conv2d(in, 3, 2, conv, std::vector<float>(6, 0.5f), {0.25f, -1.0f});
    const std::vector<uint8_t> bytes = writer.bytes();
    // before / 4 counts the words ahead of the convolution record, and 11 more skip its links and
    // code.
    const size_t first = before / 4 + 11;  // first payload word
    EXPECT_EQ(wordAt(bytes, first), 2);
    EXPECT_EQ(wordAt(bytes, first + 1), 2);
    const size_t head = version >= 2 ? 9 : 7;  // strides, [dilations], activation, Cout, FW, FH, Cin
    // Version 1 has 7 head words, version 2 has 9; then 6 weights (3 inputs × 2 outputs × 1 × 1),
    // the bias count and 2 biases.
    EXPECT_EQ(bytes.size() / 4, first + head + 6 + 1 + 2) << "version " << version;
    EXPECT_EQ(wordAt(bytes, first + head + 6), 2);  // bias count
  }
}

TEST(CNNWriter, WriteFileReplacesWholeFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "cnnwriter_test";
  fs::create_directories(dir);
  const fs::path path = dir / "model.cnn";
  { std::ofstream(path) << std::string(1000, 'x'); }
  CNNWriter writer;
  writer.input();
  std::string error;
  ASSERT_TRUE(writer.writeFile(path.string(), error)) << error;
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> onDisk{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(onDisk, writer.bytes());
  EXPECT_FALSE(fs::exists(dir / "model.cnn.partial"));

  EXPECT_FALSE(writer.writeFile((dir / "missing" / "model.cnn").string(), error));
  EXPECT_NE(error.find("Cannot create"), std::string::npos) << error;
}

TEST(CNNWriterDeathTest, RefusesWhatTheVersionCannotStore) {
  EXPECT_DEATH(CNNWriter(2).input(1), "below version 4");
  CNNWriter::Conv dilated;
  dilated.dilation = 2;
  EXPECT_DEATH(CNNWriter(1).conv2d(0, 1, 1, dilated, std::vector<float>(9), {0.0f}), "dilation");
  EXPECT_DEATH(CNNWriter(5).conv2d(0, 1, 2, {}, std::vector<float>(18), {0.0f}), "biases holds 1");
  // With the default Conv, 2 input channels and 1 output need 18 weights, and 9 are given.
  EXPECT_DEATH(CNNWriter(5).conv2d(0, 2, 1, {}, std::vector<float>(9), {}), "needs 18");
}
