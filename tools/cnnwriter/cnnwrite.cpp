// cnnwrite: the model writer as a program, so that Python tools write their models with the
// same CNNWriter the C++ tests use (tools/cnn/cnnwriter.py drives it).
//
//   cnnwrite OUT.cnn    reads the calls on standard input, writes OUT.cnn (temporary file + rename)
//   cnnwrite -          the same, the bytes to standard output
//
// Input: one JSON object {"version": V, "calls": [[name, arg, ...], ...]}; each call names a
// CNNWriter method and gives its arguments in the method's order. A Conv is an object with the
// member names of CNNWriter::Conv; float arrays and raw payloads are hex strings of their
// little-endian bytes (exact, and NaN or infinity pass too).
// Exit 0 on success; 2 with a message on standard error for unreadable input; a call the
// writer rejects stops with the writer's own message.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "CNNWriter.h"

namespace {

using json = nlohmann::json;
using Args = const json&;

std::vector<uint8_t> hexBytes(const json& value) {
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() % 2 != 0) throw std::runtime_error("a hex string has an odd length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<float> hexFloats(const json& value) {
  const std::vector<uint8_t> bytes = hexBytes(value);
  if (bytes.size() % 4 != 0) throw std::runtime_error("a float array's length is not a multiple of 4 bytes");
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t bits = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                          uint32_t(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

CNNWriter::Conv conv(const json& value) {
  CNNWriter::Conv c;
  c.filterWidth = value.at("filterWidth").get<int>();
  c.filterHeight = value.at("filterHeight").get<int>();
  c.stride = value.at("stride").get<int>();
  c.dilation = value.at("dilation").get<int>();
  c.activation = value.at("activation").get<std::string>();
  return c;
}

std::vector<int> ints(const json& value) { return value.get<std::vector<int>>(); }

CNNLinks links(const json& value) {
  CNNLinks result;
  result.fill(-1);
  const std::vector<int32_t> given = value.get<std::vector<int32_t>>();
  if (given.size() > result.size()) throw std::runtime_error("a record has at most 10 links");
  std::copy(given.begin(), given.end(), result.begin());
  return result;
}

// Each call's arguments start at a[1]; a[0] is its name.
const std::map<std::string, std::function<void(CNNWriter&, Args)>>& calls() {
  static const std::map<std::string, std::function<void(CNNWriter&, Args)>> table = {
      {"setTimestamp", [](CNNWriter& w, Args a) { w.setTimestamp(a.at(1)); }},
      {"setInputsCount", [](CNNWriter& w, Args a) { w.setInputsCount(a.at(1)); }},
      {"setStrideOffsetMode", [](CNNWriter& w, Args a) { w.setStrideOffsetMode(a.at(1)); }},
      {"addOutputIndex", [](CNNWriter& w, Args a) { w.addOutputIndex(a.at(1)); }},
      {"overrideLayerCount", [](CNNWriter& w, Args a) { w.overrideLayerCount(a.at(1)); }},
      {"overrideMarker", [](CNNWriter& w, Args a) { w.overrideMarker(a.at(1).get<std::string>()); }},
      {"input", [](CNNWriter& w, Args a) { w.input(a.at(1)); }},
      {"zero", [](CNNWriter& w, Args a) { w.zero(a.at(1)); }},
      {"conv2d",
       [](CNNWriter& w, Args a) {
         w.conv2d(a.at(1), a.at(2), a.at(3), conv(a.at(4)), hexFloats(a.at(5)), hexFloats(a.at(6)));
       }},
      {"depthwise",
       [](CNNWriter& w, Args a) {
         w.depthwise(a.at(1), a.at(2), conv(a.at(3)), hexFloats(a.at(4)), hexFloats(a.at(5)));
       }},
      {"separable",
       [](CNNWriter& w, Args a) {
         w.separable(a.at(1), a.at(2), a.at(3), conv(a.at(4)), hexFloats(a.at(5)), hexFloats(a.at(6)),
                     hexFloats(a.at(7)));
       }},
      {"maxPooling", [](CNNWriter& w, Args a) { w.maxPooling(a.at(1), a.at(2), a.at(3)); }},
      {"averagePooling", [](CNNWriter& w, Args a) { w.averagePooling(a.at(1), a.at(2), a.at(3)); }},
      {"dense",
       [](CNNWriter& w, Args a) {
         w.dense(a.at(1), a.at(2), a.at(3), hexFloats(a.at(4)), hexFloats(a.at(5)), a.at(6).get<std::string>());
       }},
      {"groupNorm",
       [](CNNWriter& w, Args a) { w.groupNorm(a.at(1), a.at(2), hexFloats(a.at(3)), hexFloats(a.at(4))); }},
      {"reshape", [](CNNWriter& w, Args a) { w.reshape(a.at(1), a.at(2), a.at(3), a.at(4)); }},
      {"tile", [](CNNWriter& w, Args a) { w.tile(a.at(1), a.at(2), a.at(3), a.at(4)); }},
      {"transpose", [](CNNWriter& w, Args a) { w.transpose(a.at(1), a.at(2)); }},
      {"clip", [](CNNWriter& w, Args a) { w.clip(a.at(1), hexFloats(a.at(2)).at(0), hexFloats(a.at(3)).at(0)); }},
      {"split", [](CNNWriter& w, Args a) { w.split(a.at(1), a.at(2), a.at(3)); }},
      {"concatenate", [](CNNWriter& w, Args a) { w.concatenate(ints(a.at(1))); }},
      {"op", [](CNNWriter& w, Args a) { w.op(a.at(1).get<std::string>(), ints(a.at(2))); }},
      {"filter", [](CNNWriter& w, Args a) { w.filter(a.at(1).get<std::string>(), ints(a.at(2)), hexFloats(a.at(3))); }},
      {"raw", [](CNNWriter& w, Args a) { w.raw(links(a.at(1)), a.at(2).get<std::string>(), hexBytes(a.at(3))); }},
  };
  return table;
}

CNNWriter build(const json& script) {
  CNNWriter writer(script.at("version").get<int>());
  for (const json& call : script.at("calls")) {
    const std::string name = call.at(0).get<std::string>();
    const auto found = calls().find(name);
    if (found == calls().end()) throw std::runtime_error("unknown call \"" + name + "\"");
    found->second(writer, call);
  }
  return writer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cnnwrite OUT.cnn|- < calls.json\n");
    return 2;
  }
  const std::string output = argv[1];
  // A call the writer rejects ends the program through abort(): an answer for the caller, not a
  // crash whose core is worth keeping.
  const rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  try {
    const CNNWriter writer = build(json::parse(std::cin));
    if (output == "-") {
      const std::vector<uint8_t> data = writer.bytes();
      return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0 ? 0 : 2;
    }
    std::string error;
    if (!writer.writeFile(output, error)) {
      std::fprintf(stderr, "cnnwrite: %s\n", error.c_str());
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {  // malformed input: a message, no file
    std::fprintf(stderr, "cnnwrite: %s\n", e.what());
    return 2;
  }
}
