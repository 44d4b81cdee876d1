// The "mask" command: options, output names and the run over the input files.
#pragma once

#include <string>
#include <vector>

struct MaskOptions {
  std::vector<std::string> inputs;
  std::string output;     // -o: one output file for one input
  std::string outputDir;  // --out-dir
  int scale = 0;          // portrait choice: 0 auto, 1 close-up, 2 half-length, 3 full-length
  bool scaleGiven = false;
  float sensitivity = 1.0f;  // first opacity, 0..2
  bool sensitivityGiven = false;
  int skinType = 2;
  bool skinTypeGiven = false;
  bool grey = false;
  bool photoEdges = true;  // --edges photo|smooth
  bool edgesGiven = false;
  bool timings = false;  // --timings: how long each step took, on standard error
  std::string settingsJson;
};

// Parses the arguments after "mask" ("--" ends the options); false with a message in `error`.
bool parseMaskOptions(const std::vector<std::string>& args, MaskOptions& options, std::string& error);

// False with a message when the --settings JSON would make the command write no mask or a
// wrong one: not an object, a value out of range or of the wrong type, "Layer" 0, an unknown key.
bool checkSettingsJson(const std::string& text, std::string& error);

// Output path for one input, or "" with a message in `error` (unknown or unsuitable format,
// the input itself).
std::string outputPathFor(const MaskOptions& options, const std::string& input, std::string& error);

class PhotoCreator;
class PhotoEngine;

// Runs the loaded networks once on a small image so their compiled kernels land in the cache.
bool warmKernelCache(PhotoCreator& engine);

// Prints on standard error what the engine reported since the last call, each problem once.
void reportEngineMessages(PhotoEngine& engine);

// Process exit code: 0 all written, 1 a file failed, 2 bad options (also two inputs with one
// output name), 3 networks not loaded.
int runMask(const MaskOptions& options);
