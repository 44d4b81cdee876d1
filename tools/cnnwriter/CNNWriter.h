// CNNWriter: builds network model files (".cnn") layer by layer, in memory or on disk.
//
// Sections:
//   codes and options       the four-character operation / activation codes, Conv options
//   CNNWriter               header settings, one adder per layer kind, raw records, output
//
// The format is little-endian int32 / float32 with no padding and no checksum:
//   header   [ "NNin", version ]                                  (absent in the unversioned form)
//            [ timestamp, inputsCount|reserved, strideOffsetMode, 0, 0 ]     version >= 3
//            layerCount
//            [ outputCount, outputCount × index, "LAYS" ]                    version >= 5
//   layers   10 × int32 inbound links (-1 = empty slot), operation code, payload
// What each payload holds depends on the version (dilation from version 2, input
// channels from version 4); the writer is bound to one version at construction and
// asserts when asked for something that version cannot store.
//
// "AX+B" layers: the file carries no a and b (the record has no payload, as in every
// stored model). The engine starts such a layer as the identity, a = 1 and b = 0; a
// network that needs other values sets them at run time as the layer's float
// arguments 0 (a) and 1 (b) through NNModel::setLayerArgumentsFloat.
//
// Python tools reach this writer through the cnnwrite program (tools/cnn/cnnwriter.py).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The layer indices whose outputs feed a layer; unused slots stay -1.
using CNNLinks = std::array<int32_t, 10>;

class CNNWriter {
 public:
  // Convolution settings shared by "co2d", "depw" and "sepa".
  struct Conv {
    int filterWidth = 3, filterHeight = 3;
    int stride = 1;
    int dilation = 1;                 // stored from version 2 on; must stay 1 below
    std::string activation = "line";  // "line", "relu", "elu ", "lre3", "lre1", "sigm"
  };

  // version 0 … 5 writes the versioned header ("NNin" + version); kUnversioned writes the
  // bare layer count, which readers take as version 0.
  static constexpr int kUnversioned = -1;
  static constexpr int kLatestVersion = 5;
  explicit CNNWriter(int version = kLatestVersion);

  int version() const { return fileVersion; }
  int layerCount() const { return int(records.size()); }

  // --- Header (each field is only written by the versions that carry it) ---
  void setTimestamp(int32_t timestamp);     // version >= 3
  void setInputsCount(int32_t count);       // version >= 4
  void setStrideOffsetMode(int32_t mode);   // version >= 3
  void addOutputIndex(int32_t layerIndex);  // version >= 5
  // For corrupt-file tests: write this count / marker instead of the real ones.
  void overrideLayerCount(int32_t count) { layerCountOverride = count, hasLayerCountOverride = true; }
  void overrideMarker(const std::string& code) { marker = code; }

  // --- Layers; each adder returns the new layer's index ---
  // Network input; channels 0 takes the caller's channel count. Below version 4 the
  // file cannot store channels and readers assume 3.
  int input(int channels = 3);
  // Zero-filled image of the next input size with `channels` channels.
  int zero(int channels);

  // Weights index ((o·FH + ky)·FW + kx)·Cin + c. Biases: one per output channel, always
  // (the engine binds kernel arguments by position, so a layer without them cannot run).
  int conv2d(int in, int inChannels, int outChannels, const Conv& conv, const std::vector<float>& weights,
             const std::vector<float>& biases);
  // One filter per channel, index (ky·FW + kx)·C + c.
  int depthwise(int in, int channels, const Conv& conv, const std::vector<float>& weights,
                const std::vector<float>& biases);
  // Depth-wise filter (ky·FW + kx)·Cin + c, then point-wise weights o·Cin + c.
  int separable(int in, int inChannels, int outChannels, const Conv& conv, const std::vector<float>& depthWeights,
                const std::vector<float>& pointWeights, const std::vector<float>& biases);
  int maxPooling(int in, int poolSize = 2, int stride = 2);
  int averagePooling(int in, int poolSize = 2, int stride = 2);

  // Weights index i·outChannels + o over the flattened input.
  int dense(int in, int inChannels, int outChannels, const std::vector<float>& weights,
            const std::vector<float>& biases, const std::string& activation = "line");
  // One scale and one offset per channel.
  int groupNorm(int in, int groups, const std::vector<float>& scales, const std::vector<float>& offsets);
  int reshape(int in, int width, int height, int channels);
  int tile(int in, int width, int height, int channels);
  int transpose(int in, int mode = 1);
  int clip(int in, float minimum = 0.0f, float maximum = 1.0f);
  // Channels [first, end) of the input.
  int split(int in, int firstChannel, int endChannel);
  int concatenate(const std::vector<int>& inputs);

  // Operations without payload: "add ", "subt", "mult", "mmul" (two inputs); "inve",
  // "elu ", "relu", "lre3", "lre1", "mre1", "ups2", "upsb", "AX+B", "gavg", "gmax", "none".
  int op(const std::string& code, const std::vector<int>& inputs);
  // Image filters whose float parameters become the layer's run-time arguments:
  // "IIRB", "IIRH", "IIRV", "ideM", "Bila", "SBlu" (2 floats), "Satu" (1), "Mix2" (6).
  int filter(const std::string& code, const std::vector<int>& inputs, const std::vector<float>& parameters);

  // Any record as given, for files the engine must reject or tolerate.
  int raw(const CNNLinks& links, const std::string& code, const std::vector<uint8_t>& payload);

  // --- Output ---
  std::vector<uint8_t> bytes() const;
  // Writes to a temporary file beside `path` and renames it over `path`, so a failure never
  // leaves a half-written model. On failure returns false with the reason in `error`.
  bool writeFile(const std::string& path, std::string& error) const;

  // Payload building blocks (little-endian), also for raw records.
  static void putInt(std::vector<uint8_t>& out, int32_t value);
  static void putFloat(std::vector<uint8_t>& out, float value);
  static void putCode(std::vector<uint8_t>& out, const std::string& code);
  static CNNLinks links(const std::vector<int>& inputs);

 private:
  struct Record {
    CNNLinks links;
    std::string code;
    std::vector<uint8_t> payload;
  };
  int append(const std::vector<int>& inputs, const std::string& code, std::vector<uint8_t> payload);
  void putConvHead(std::vector<uint8_t>& out, const Conv& conv, int outChannels, int inChannels) const;

  int fileVersion;
  int32_t timestamp = 0;
  int32_t inputsCount = 1;
  int32_t strideOffsetMode = 0;
  std::vector<int32_t> outputIndices;
  int32_t layerCountOverride = 0;
  bool hasLayerCountOverride = false;
  std::string marker = "LAYS";
  std::vector<Record> records;
};
