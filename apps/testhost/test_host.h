// A host image editor in miniature: keeps a document in memory, loads the filter plug-in with
// dlopen and drives its selectors as an editor would, through the records, procedure tables
// and suites of plugin_interface.h. Used by the lumadermix-testhost program and by the tests.
//
// Sections: 1. document  2. recorded actions  3. host options and outcome  4. the host
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin_interface.h"

namespace testhost {

// ---------------------------------------------------------------------------------------------
// 1. Document
// ---------------------------------------------------------------------------------------------

// One channel: width × height samples of depth bits (8 and 16 unsigned, 32 float), row 0 first.
struct Plane {
  int depth = 8;
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;

  Plane() = default;
  Plane(int depth, int width, int height);
  size_t sampleBytes() const { return static_cast<size_t>(depth / 8); }
  // Sample as a value of the host's range (8-bit 0..255, 16-bit 0..32768, 32-bit float).
  double get(int x, int y) const;
  void set(int x, int y, double value);
  bool operator==(const Plane& other) const { return depth == other.depth && bytes == other.bytes; }
};

struct Document {
  int width = 0, height = 0;
  int mode = kPIModeRGBColor;  // a kPIMode… value
  int depth = 8;
  std::vector<Plane> colour;  // 1 grey, 3 RGB or Lab, 4 CMYK
  std::optional<Plane> transparency, layerMask, selection;
  std::vector<uint8_t> iccProfile;

  // A document of `channels` colour planes filled with a smooth pattern (deterministic).
  static Document make(int width, int height, int mode, int depth, int channels);
  bool operator==(const Document& other) const;
};

// The image mode of an RGB or grey document of the given depth.
int rgbMode(int depth);

// ---------------------------------------------------------------------------------------------
// 2. Recorded actions: the scripting parameters of one filter step
// ---------------------------------------------------------------------------------------------

struct ActionItem {
  PIKey key = 0;
  PIType type = kPITypeInteger;
  double value = 0.0;  // integers are stored exactly
};
using Action = std::vector<ActionItem>;

// Text form: one "KEY TYPE VALUE" line per item, e.g. "SenF doub 85".
std::string actionToText(const Action& action);
bool actionFromText(const std::string& text, Action& action, std::string& error);
std::string keyText(PIKey key);

// ---------------------------------------------------------------------------------------------
// 3. Host options and outcome
// ---------------------------------------------------------------------------------------------

struct HostOptions {
  uint32_t signature = PI_FOURCC('L', 'm', 'T', 'h');
  bool channelPortsSuite = true;
  bool bufferSuite = true;
  bool channelDescriptions = true;  // false: only the classic advance-state protocol
  bool descriptorProcs = true;
  bool handleProcs = true;
  int16_t handleProcsVersion = kPIHandleProcsVersion;
  int abortAtProgressCall = -1;         // the host reports an abort from this progress call on
  int classicRowPadding = 8;            // extra bytes after each row of the classic buffers
  std::vector<uint8_t> parameterBlock;  // the block the editor stored with the last run, if any
};

// One transfer through the channel ports suite.
struct Transfer {
  std::string channel;
  bool write = false;
  PIRect32 rect{};
};

struct RunOutcome {
  int16_t result = 0;
  int lastSelector = -1;       // the selector that ended the run
  std::vector<int> selectors;  // the selectors called
  Action recorded;             // the descriptor the plug-in left after finish
  std::vector<Transfer> transfers;
  int progressCalls = 0;
  int advanceCalls = 0;
  double readMs = 0.0, writeMs = 0.0;       // time in the host's port transfers
  size_t liveBuffers = 0, liveHandles = 0;  // host memory the plug-in did not give back
};

// ---------------------------------------------------------------------------------------------
// 4. The host
// ---------------------------------------------------------------------------------------------

class Host {
 public:
  // Loads the plug-in module; ok() tells whether it and its entry point were found.
  explicit Host(const std::string& modulePath);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ok() const { return entry_ != nullptr; }
  const std::string& error() const { return error_; }
  void* symbol(const char* name) const;

  // Runs parameters (with dialog only) → prepare → start → finish on the document, stopping
  // at the first selector that reports an error. `action` replays recorded parameters (without
  // the dialog unless `dialog`).
  RunOutcome run(Document& document, const HostOptions& options, bool dialog, const Action* action = nullptr);
  // Calls one selector with a fresh host state around the document; for single-selector tests.
  RunOutcome callSelector(int selector, Document& document, const HostOptions& options, const Action* action = nullptr);
  // The 20 bytes of the parameter block the plug-in left in the last run (empty if none).
  const std::vector<uint8_t>& parameterBlock() const { return parameterBlock_; }

 private:
  RunOutcome drive(const std::vector<int>& selectors, Document& document, const HostOptions& options,
                   const Action* action, int16_t playInfo);

  void* module_ = nullptr;
  PIPluginMain entry_ = nullptr;
  std::string error_;
  std::vector<uint8_t> parameterBlock_;
};

}  // namespace testhost
