// CNNWriter: see the header for the file layout.
//
// Sections: checks, payload primitives, header, layer adders, output.
#include "CNNWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "atomic_file.h"

namespace {

// Programmer mistakes (a call the chosen version cannot store, a weight array of the wrong
// size) stop at once with the fix, rather than producing a file the engine misreads.
void require(bool condition, const std::string& message) {
  // Returns silently when the condition holds; otherwise prints the message to stderr with a
  // "CNNWriter:" prefix and aborts, so the process ends before writeFile can emit a misread file.
  if (condition) return;
  std::fprintf(stderr, "CNNWriter: %s\n", message.c_str());
  std::abort();
}

// Checks for an exact element count and reports both numbers; e.g. a 3×3 conv2d with 8 inputs and
// 16 outputs expects 1152 floats, and passing 1150 reports "holds 1150 floats, the layer needs
// 1152".
void requireSize(const std::vector<float>& data, size_t expected, const char* what) {
  require(data.size() == expected, std::string(what) + " holds " + std::to_string(data.size()) +
                                       " floats, the layer needs " + std::to_string(expected));
}

// Every code is exactly four characters because putCode rejects any other length, which is why
// "elu " keeps its trailing space.
const std::set<std::string> kActivations = {"line", "relu", "elu ", "lre3", "lre1", "sigm"};
// Codes op() may write with an empty payload; a code that carries data must go through its own
// adder so that its payload is laid out.
const std::set<std::string> kPlainOps = {"add ", "subt", "mult", "mmul", "inve", "elu ", "relu", "lre3",
                                         "lre1", "mre1", "ups2", "upsb", "AX+B", "gavg", "gmax", "none"};

// Satu takes 1 float and Mix2 takes 6; of the remaining codes only the six listed ones reach the
// final return of 2, and anything else aborts.
size_t filterParameterCount(const std::string& code) {
  if (code == "Satu") return 1;
  if (code == "Mix2") return 6;
  static const std::set<std::string> twoFloats = {"IIRB", "IIRH", "IIRV", "ideM", "Bila", "SBlu"};
  require(twoFloats.count(code) == 1, "\"" + code + "\" is not a filter layer; use op() or a typed adder");
  return 2;
}

}  // namespace

// --- Payload primitives ---

void CNNWriter::putInt(std::vector<uint8_t>& out, int32_t value) {
  // Writes the low byte first (little-endian); 258 becomes 02 01 00 00, and -1 becomes FF FF FF FF
  // through the unsigned conversion.
  uint32_t bits = uint32_t(value);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(bits >> (8 * i)));
}

void CNNWriter::putFloat(std::vector<uint8_t>& out, float value) {
  uint32_t bits;
  // memcpy takes the float's bit pattern without any numeric conversion, which is then written
  // like an int; 1.0f (0x3F800000) becomes 00 00 80 3F.
  std::memcpy(&bits, &value, 4);
  putInt(out, int32_t(bits));
}

void CNNWriter::putCode(std::vector<uint8_t>& out, const std::string& code) {
  // Appends the raw characters with no terminator, so a code always occupies exactly four bytes.
  require(code.size() == 4, "codes are exactly four characters, got \"" + code + "\"");
  out.insert(out.end(), code.begin(), code.end());
}

CNNLinks CNNWriter::links(const std::vector<int>& inputs) {
  // Links are a fixed array of ten slots, with unused ones set to -1; inputs {4, 7} become 4, 7
  // followed by eight -1 entries, in the given order.
  require(inputs.size() <= 10, "a layer has at most 10 inputs");
  CNNLinks result;
  result.fill(-1);
  for (size_t i = 0; i < inputs.size(); ++i) result[i] = inputs[i];
  return result;
}

// --- Header ---

CNNWriter::CNNWriter(int version) : fileVersion(version) {
  // Only 0 through kLatestVersion or the kUnversioned sentinel are accepted; any other value
  // aborts.
  require(version == kUnversioned || (version >= 0 && version <= kLatestVersion),
          "versions are 0 … 5 or kUnversioned, got " + std::to_string(version));
  // From version 3 the header stores a timestamp word, so it gets a default value here; below
  // version 3, bytes() never writes it.
  if (version >= 3) timestamp = 19000;
}

void CNNWriter::setTimestamp(int32_t value) {
  // The setters check the version because bytes() only writes these fields from that version on,
  // and a value set earlier would otherwise be dropped without notice.
  require(fileVersion >= 3, "the timestamp is stored from version 3 on");
  timestamp = value;
}

void CNNWriter::setInputsCount(int32_t count) {
  require(fileVersion >= 4, "the input count is stored from version 4 on");
  inputsCount = count;
}

void CNNWriter::setStrideOffsetMode(int32_t mode) {
  require(fileVersion >= 3, "strideOffsetMode is stored from version 3 on");
  strideOffsetMode = mode;
}

// Indices are written in call order, and duplicates are kept as given.
void CNNWriter::addOutputIndex(int32_t layerIndex) {
  require(fileVersion >= 5, "output indices are stored from version 5 on");
  outputIndices.push_back(layerIndex);
}

// --- Layer adders ---

int CNNWriter::append(const std::vector<int>& inputs, const std::string& code, std::vector<uint8_t> payload) {
  // The returned value is the new record's position; later adders pass it as an input to link
  // layers together.
  return raw(links(inputs), code, payload);
}

// Indices start at 0, so the first layer added returns 0. Callers can supply all ten link slots
// directly here.
int CNNWriter::raw(const CNNLinks& layerLinks, const std::string& code, const std::vector<uint8_t>& payload) {
  require(code.size() == 4, "codes are exactly four characters, got \"" + code + "\"");
  records.push_back({layerLinks, code, payload});
  return int(records.size()) - 1;
}

int CNNWriter::input(int channels) {
  std::vector<uint8_t> payload;
  // From version 4 the payload carries the channel count; below that the payload is empty, so only
  // 3 channels can be expressed.
  if (fileVersion >= 4) {
    putInt(payload, channels);
  } else {
    require(channels == 3, "below version 4 an input always has 3 channels");
  }
  return append({}, "inpu", payload);
}

int CNNWriter::zero(int channels) {
  std::vector<uint8_t> payload;
  putInt(payload, channels);
  return append({}, "zero", payload);
}

// strides pair, dilation pair (version >= 2), activation, Cout, FW, FH, Cin.
void CNNWriter::putConvHead(std::vector<uint8_t>& out, const Conv& conv, int outChannels, int inChannels) const {
  require(kActivations.count(conv.activation) == 1, "unknown activation \"" + conv.activation + "\"");
  putInt(out, conv.stride);
  putInt(out, conv.stride);
  if (fileVersion >= 2) {
    putInt(out, conv.dilation);
    putInt(out, conv.dilation);
  } else {
    require(conv.dilation == 1, "dilation is stored from version 2 on");
  }
  putCode(out, conv.activation);
  putInt(out, outChannels);
  putInt(out, conv.filterWidth);
  putInt(out, conv.filterHeight);
  putInt(out, inChannels);
}

// Writes the floats without a count; the shape words already written fix how many there are.
static void putFloats(std::vector<uint8_t>& out, const std::vector<float>& values) {
  for (float v : values) CNNWriter::putFloat(out, v);
}

// Writes a count word first; four biases become the word 4 followed by 16 bytes.
static void putCountedFloats(std::vector<uint8_t>& out, const std::vector<float>& values) {
  CNNWriter::putInt(out, int32_t(values.size()));
  putFloats(out, values);
}

int CNNWriter::conv2d(int in, int inChannels, int outChannels, const Conv& conv, const std::vector<float>& weights,
                      const std::vector<float>& biases) {
  // The first factor is cast to size_t, so the product is computed in size_t rather than int.
  requireSize(weights, size_t(conv.filterWidth) * conv.filterHeight * inChannels * outChannels, "conv2d weights");
  requireSize(biases, size_t(outChannels), "conv2d biases");
  std::vector<uint8_t> payload;
  putConvHead(payload, conv, outChannels, inChannels);
  putFloats(payload, weights);
  putCountedFloats(payload, biases);
  return append({in}, "co2d", payload);
}

int CNNWriter::depthwise(int in, int channels, const Conv& conv, const std::vector<float>& weights,
                         const std::vector<float>& biases) {
  // The reader sizes the weights as FW·FH·Cin·Cout; Cout 1 keeps that equal to one filter per channel.
  requireSize(weights, size_t(conv.filterWidth) * conv.filterHeight * channels, "depthwise weights");
  requireSize(biases, size_t(channels), "depthwise biases");
  std::vector<uint8_t> payload;
  // Cout is written as 1 while the head still records the real input channel count.
  putConvHead(payload, conv, 1, channels);
  putFloats(payload, weights);
  putCountedFloats(payload, biases);
  return append({in}, "depw", payload);
}

int CNNWriter::separable(int in, int inChannels, int outChannels, const Conv& conv,
                         const std::vector<float>& depthWeights, const std::vector<float>& pointWeights,
                         const std::vector<float>& biases) {
  // The depth weights are one filter per input channel (FW·FH·Cin) and the point weights are
  // Cin·Cout, so 3×3, 8 in and 16 out needs 72 and 128 floats.
  requireSize(depthWeights, size_t(conv.filterWidth) * conv.filterHeight * inChannels, "separable depth weights");
  requireSize(pointWeights, size_t(inChannels) * outChannels, "separable point weights");
  requireSize(biases, size_t(outChannels), "separable biases");
  std::vector<uint8_t> payload;
  putConvHead(payload, conv, outChannels, inChannels);
  putFloats(payload, depthWeights);
  // The point-wise block repeats the head's Cout, FW, FH, Cin order, with FW and FH fixed at 1.
  putInt(payload, outChannels);
  // The point-wise block's shape words: 1 × 1 filter over the same inChannels (readers check it).
  putInt(payload, 1);
  putInt(payload, 1);
  putInt(payload, inChannels);
  putFloats(payload, pointWeights);
  putCountedFloats(payload, biases);
  return append({in}, "sepa", payload);
}

// The stride pair comes before the pool-size pair, and both axes use the same value, so maxp and
// avg2 share one layout.
static std::vector<uint8_t> poolingPayload(int poolSize, int stride) {
  std::vector<uint8_t> payload;
  CNNWriter::putInt(payload, stride);
  CNNWriter::putInt(payload, stride);
  CNNWriter::putInt(payload, poolSize);
  CNNWriter::putInt(payload, poolSize);
  return payload;
}

int CNNWriter::maxPooling(int in, int poolSize, int stride) {
  return append({in}, "maxp", poolingPayload(poolSize, stride));
}

int CNNWriter::averagePooling(int in, int poolSize, int stride) {
  return append({in}, "avg2", poolingPayload(poolSize, stride));
}

int CNNWriter::dense(int in, int inChannels, int outChannels, const std::vector<float>& weights,
                     const std::vector<float>& biases, const std::string& activation) {
  // The dense layout is activation, Cin, Cout, then Cin·Cout raw weights and the counted biases.
  require(kActivations.count(activation) == 1, "unknown activation \"" + activation + "\"");
  requireSize(weights, size_t(inChannels) * outChannels, "dense weights");
  requireSize(biases, size_t(outChannels), "dense biases");
  std::vector<uint8_t> payload;
  putCode(payload, activation);
  putInt(payload, inChannels);
  putInt(payload, outChannels);
  putFloats(payload, weights);
  putCountedFloats(payload, biases);
  return append({in}, "dens", payload);
}

int CNNWriter::groupNorm(int in, int groups, const std::vector<float>& scales, const std::vector<float>& offsets) {
  // Only equal lengths are checked; each list carries its own count word, so the length appears
  // twice in the payload.
  require(scales.size() == offsets.size(), "group normalisation needs one scale and one offset per channel");
  std::vector<uint8_t> payload;
  putInt(payload, groups);
  putCountedFloats(payload, scales);
  putCountedFloats(payload, offsets);
  return append({in}, "grpn", payload);
}

// Resh and Tile share this width, height, channels order.
static std::vector<uint8_t> shapePayload(int width, int height, int channels) {
  std::vector<uint8_t> payload;
  CNNWriter::putInt(payload, width);
  CNNWriter::putInt(payload, height);
  CNNWriter::putInt(payload, channels);
  return payload;
}

int CNNWriter::reshape(int in, int width, int height, int channels) {
  return append({in}, "Resh", shapePayload(width, height, channels));
}

int CNNWriter::tile(int in, int width, int height, int channels) {
  return append({in}, "Tile", shapePayload(width, height, channels));
}

int CNNWriter::transpose(int in, int mode) {
  std::vector<uint8_t> payload;
  putInt(payload, mode);
  return append({in}, "tpos", payload);
}

int CNNWriter::clip(int in, float minimum, float maximum) {
  std::vector<uint8_t> payload;
  putFloat(payload, minimum);
  putFloat(payload, maximum);
  return append({in}, "Clip", payload);
}

int CNNWriter::split(int in, int firstChannel, int endChannel) {
  std::vector<uint8_t> payload;
  putInt(payload, firstChannel);
  putInt(payload, endChannel);
  return append({in}, "spli", payload);
}

int CNNWriter::concatenate(const std::vector<int>& inputs) {
  // With 2 or 3 inputs, the remaining link slots stay -1 and the payload is empty.
  require(inputs.size() == 2 || inputs.size() == 3, "a concatenation joins 2 or 3 inputs");
  return append(inputs, "conc", {});
}

int CNNWriter::op(const std::string& code, const std::vector<int>& inputs) {
  require(kPlainOps.count(code) == 1, "\"" + code + "\" carries a payload; use its own adder");
  return append(inputs, code, {});
}

int CNNWriter::filter(const std::string& code, const std::vector<int>& inputs, const std::vector<float>& parameters) {
  // The parameters are written without a count, since the code alone fixes it; e.g. Mix2 writes 6
  // floats, which is 24 bytes.
  require(parameters.size() == filterParameterCount(code),
          "\"" + code + "\" takes " + std::to_string(filterParameterCount(code)) + " float parameters");
  std::vector<uint8_t> payload;
  putFloats(payload, parameters);
  return append(inputs, code, payload);
}

// --- Output ---

std::vector<uint8_t> CNNWriter::bytes() const {
  // The layout is: the optional magic code and version, a five-word block from version 3, the
  // layer count, then from version 5 the output list and marker, and finally each record.
  std::vector<uint8_t> out;
  if (fileVersion != kUnversioned) {
    putCode(out, "NNin");
    putInt(out, fileVersion);
  }
  if (fileVersion >= 3) {
    putInt(out, timestamp);
    // At version 3 this slot is written as 0 whatever inputsCount holds.
    putInt(out, fileVersion >= 4 ? inputsCount : 0);  // version 3: a reserved word
    putInt(out, strideOffsetMode);
    // Two zero words complete the five-word version-3 block.
    putInt(out, 0);
    putInt(out, 0);
  }
  // When the override is set, the stored count can differ from the number of records actually
  // written below.
  putInt(out, hasLayerCountOverride ? layerCountOverride : int32_t(records.size()));
  if (fileVersion >= 5) {
    putInt(out, int32_t(outputIndices.size()));
    for (int32_t index : outputIndices) putInt(out, index);
    putCode(out, marker);
  }
  for (const Record& record : records) {
    // Each record is ten link words (40 bytes), the four-byte code, and then its payload as
    // stored.
    for (int32_t link : record.links) putInt(out, link);
    putCode(out, record.code);
    out.insert(out.end(), record.payload.begin(), record.payload.end());
  }
  return out;
}

bool CNNWriter::writeFile(const std::string& path, std::string& error) const {
  // The whole file image is built in memory first; the success flag and any error text come from
  // writeFileAtomically.
  const std::vector<uint8_t> data = bytes();
  return writeFileAtomically(path, data.data(), data.size(), error);
}
