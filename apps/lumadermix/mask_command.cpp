// The "mask" command.
//
// Sections:
//   1. Options
//   2. Output names
//   3. The run: one standalone engine, each file decoded, predicted and written
#include "mask_command.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "NNInference.h"
#include "console.h"
#include "photo_creator.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// 1. Options
// ---------------------------------------------------------------------------------------------

namespace {

int indexOf(const std::vector<std::string>& names, const std::string& value) {
  const auto found = std::find(names.begin(), names.end(), value);
  return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

bool parsePercent(const std::string& text, float& value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(parsed) || parsed < 0.0 || parsed > 200.0) return false;
  value = static_cast<float>(parsed / 100.0);
  return true;
}

bool isWholeNumberIn(const nlohmann::json& value, int low, int high) {
  if (value.is_boolean()) return false;
  if (value.is_number_integer()) return value.get<int64_t>() >= low && value.get<int64_t>() <= high;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::floor(number) == number && number >= low && number <= high;
}

}  // namespace

// The engine's JSON entry accepts much by design (an array changes nothing, an unknown skin
// type is stored as given, "Layer" 0 drops the mask channel). A command whose job is to
// write a mask refuses what would make it write none or a wrong one.
bool checkSettingsJson(const std::string& text, std::string& error) {
  const nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) {
    error = "--settings takes a JSON object such as {\"Alpha1\":0.8,\"Scale\":0,\"SkinType\":2}";
    return false;
  }
  for (const auto& [key, value] : settings.items()) {
    if (key == "Alpha1" || key == "alpha1") {
      if (!value.is_number() || value.is_boolean() || !(value.get<double>() >= 0.0 && value.get<double>() <= 2.0))
        return error = "--settings: \"" + key + "\" takes a number from 0 to 2 (as --sensitivity 0..200)", false;
    } else if (key == "Scale") {
      if (!isWholeNumberIn(value, 0, 3))
        return error = "--settings: \"Scale\" takes 0 (auto), 1 (close), 2 (half) or 3 (full)", false;
    } else if (key == "SkinType") {
      if (!isWholeNumberIn(value, 0, 3))
        return error = "--settings: \"SkinType\" takes 0 (face), 1 (body), 2 (all) or 3 (separate)", false;
    } else if (key == "Layer") {
      if (!isWholeNumberIn(value, 1, 1))
        return error = "--settings: \"Layer\" must be 1 (the mask as alpha); use --grey for the mask alone", false;
    } else {
      return error = "--settings: unknown key \"" + key + "\" (known: Alpha1, Scale, SkinType, Layer)", false;
    }
  }
  return true;
}

bool parseMaskOptions(const std::vector<std::string>& args, MaskOptions& options, std::string& error) {
  static const std::vector<std::string> scales = {"auto", "close", "half", "full"};
  static const std::vector<std::string> skins = {"face", "body", "all", "separate"};
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyFiles) {
      options.inputs.push_back(arg);
      continue;
    }
    const bool takesValue = arg == "-o" || arg == "--out-dir" || arg == "--scale" || arg == "--sensitivity" ||
                            arg == "--skin" || arg == "--edges" || arg == "--settings";
    if (takesValue && i + 1 >= args.size()) {
      error = arg + " needs a value";
      return false;
    }
    if (arg == "-o") {
      options.output = args[++i];
    } else if (arg == "--out-dir") {
      options.outputDir = args[++i];
    } else if (arg == "--scale") {
      options.scale = indexOf(scales, args[++i]);
      options.scaleGiven = true;
      if (options.scale < 0) return error = "--scale takes auto, close, half or full", false;
    } else if (arg == "--sensitivity") {
      options.sensitivityGiven = true;
      if (!parsePercent(args[++i], options.sensitivity))
        return error = "--sensitivity takes a percentage from 0 to 200", false;
    } else if (arg == "--skin") {
      options.skinType = indexOf(skins, args[++i]);
      options.skinTypeGiven = true;
      if (options.skinType < 0) return error = "--skin takes face, body, all or separate", false;
    } else if (arg == "--edges") {
      const int edges = indexOf({"photo", "smooth"}, args[++i]);
      if (edges < 0) return error = "--edges takes photo or smooth", false;
      options.photoEdges = edges == 0;
      options.edgesGiven = true;
    } else if (arg == "--grey") {
      options.grey = true;
    } else if (arg == "--timings") {
      options.timings = true;
    } else if (arg == "--settings") {
      options.settingsJson = args[++i];
      if (!checkSettingsJson(options.settingsJson, error)) return false;
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      options.inputs.push_back(arg);
    }
  }
  if (options.inputs.empty()) return error = "no input file given", false;
  if (!options.output.empty() && !options.outputDir.empty())
    return error = "-o and --out-dir exclude each other", false;
  if (!options.output.empty() && options.inputs.size() != 1) return error = "-o names one output for one input", false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// 2. Output names
// ---------------------------------------------------------------------------------------------

namespace {

std::string lowerExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool holdsAlpha(const std::string& extension) {
  return extension == ".png" || extension == ".tif" || extension == ".tiff";
}

bool writable(const std::string& extension) {
  return holdsAlpha(extension) || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp";
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

std::string outputPathFor(const MaskOptions& options, const std::string& input, std::string& error) {
  fs::path output;
  if (!options.output.empty()) {
    output = options.output;
  } else {
    const fs::path source(input);
    std::string extension = source.extension().string();
    // The mask travels as alpha, which JPEG and BMP cannot hold.
    if (!options.grey && !holdsAlpha(lowerExtension(source))) extension = ".png";
    const fs::path folder =
        options.outputDir.empty() ? source.parent_path() / "Retouched" : fs::path(options.outputDir);
    output = folder / (source.stem().string() + "_retouched" + extension);
  }
  const std::string extension = lowerExtension(output);
  if (!writable(extension)) {
    error = output.string() + ": unknown output format (use .png, .tif, .tiff, .jpg, .jpeg or .bmp)";
    return "";
  }
  if (!options.grey && !holdsAlpha(extension)) {
    error = output.string() + ": this format cannot hold the mask as alpha; use .png or .tif, or --grey";
    return "";
  }
  if (sameFile(output, input)) {
    error = output.string() + " is the input file; the source is never overwritten";
    return "";
  }
  return output.string();
}

// ---------------------------------------------------------------------------------------------
// 3. The run
// ---------------------------------------------------------------------------------------------

void reportEngineMessages(PhotoEngine& engine) {
  for (const Problem& problem : engine.TakeProblems()) std::fprintf(stderr, "  %s\n", problem.line().c_str());
}

namespace {

bool loadNetworks(PhotoCreator& engine) {
  engine.InitAILayers(OpenCL);
  if (engine.LoadModelSystem(OpenCL) && engine.LoadModel(OpenCL, false)) {
    // Toasts of a successful load (such as a device reset) are for the user too.
    reportEngineMessages(engine);
    return true;
  }
  std::fprintf(stderr, "lumadermix: the networks could not be loaded\n");
  reportEngineMessages(engine);
  return false;
}

// The options on top of the engine's defaults: the JSON first, explicit options last.
bool applyOptions(PhotoCreator& engine, const MaskOptions& options) {
  *engine.portraitChoicePtr = 0;
  if (!options.settingsJson.empty() && engine.SetSettingsFromJson(options.settingsJson) != 0) {
    std::fprintf(stderr, "lumadermix: --settings is not a valid settings JSON object: %s\n",
                 options.settingsJson.c_str());
    return false;
  }
  if (options.scaleGiven) *engine.portraitChoicePtr = options.scale;
  if (options.sensitivityGiven) engine.SetAlpha(options.sensitivity);
  if (options.skinTypeGiven) *engine.skinTypePtr = options.skinType;
  if (options.grey) *engine.layerFlagPtr = false;
  engine.greyMaskOutput = options.grey;
  if (options.edgesGiven) engine.photoEdges = options.photoEdges;
  return true;
}

// Seconds since the process started (its loading included), or -1 where the system does
// not say.
double secondsSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t afterName = text.rfind(')');  // the program name may hold spaces
  if (afterName == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i < 22) continue;
    timespec now{};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1.0;
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - std::stod(field) / double(ticks);
  }
  return -1.0;
}

void printTimings(const std::string& input, const PhotoEngine::StepTimes& t) {
  std::fprintf(stderr,
               "timings %s: decode %.3f s, prepare %.3f s, predict %.3f s (network %.3f s in %d tile%s), "
               "compose %.3f s, bitmap %.3f s, encode %.3f s\n",
               input.c_str(), t.decode, t.prepare, t.predict, t.network, t.tiles, t.tiles == 1 ? "" : "s", t.compose,
               t.bitmap, t.encode);
}

// The first photo, decoded while the networks load (the two share nothing until the photo is
// handed to the engine). Its size is known as soon as its header is read.
struct EarlyDecode {
  std::future<bool> decoded;
  bool failed = false;
  std::string title;
  std::mutex mutex;
  std::condition_variable changed;
  int width = 0, height = 0;  // 0 until the header is read
  bool ended = false;
  // The band height in which the decoder hands the photo's rows to the engine (0: it does not),
  // published once the engine is ready for them.
  std::atomic<int> band{0};

  void tell(int headerWidth, int headerHeight, bool decodeEnded) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (headerWidth > 0) width = headerWidth, height = headerHeight;
      ended = ended || decodeEnded;
    }
    changed.notify_all();
  }
};

// The buffers of a photo of the first one's size, and the band height in which the engine
// takes its rows as they are made, once its header is read (or at once when wait is false);
// false when they were not made.
bool reserveForFirst(PhotoCreator& engine, EarlyDecode& first, bool wait) {
  std::unique_lock<std::mutex> lock(first.mutex);
  const auto known = [&first] { return first.width > 0 || first.ended; };
  if (wait) first.changed.wait(lock, known);
  if (!known() || first.ended) return false;
  const int width = first.width, height = first.height;
  lock.unlock();
  first.band.store(engine.ReserveImageBuffers(width, height), std::memory_order_release);
  return true;
}

// While the first photo is still being decoded: the buffers of a photo of its size and the
// networks' first runs, so that neither waits for the photo, and, if its rows are not made
// yet, the engine takes them band by band as they are. The buffers come first when the
// header is read by then: the rows are handed over only if the band is known before they
// are made.
void useDecodeTime(PhotoCreator& engine, EarlyDecode& first) {
  if (first.decoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  const bool reserved = reserveForFirst(engine, first, false);
  engine.WarmUpNetworks();
  if (!reserved) reserveForFirst(engine, first, true);
}

bool maskOne(PhotoCreator& engine, const std::string& input, const std::string& output, bool timings,
             EarlyDecode* early) {
  bool loaded = false;
  if (early) {
    loaded = early->decoded.get();
    engine.KeepDecodeResult(early->failed || engine.errorFlag, early->title.empty() ? engine.errorTitle : early->title);
    loaded = loaded && engine.UseDecodedImage(input);
  } else {
    engine.imageHandler.maskingPlan.outputPath = output;
    loaded = engine.LoadMainTextureFromFile(input);
  }
  if (!loaded) {
    const std::string& why = engine.imageHandler.GetLoadError();
    std::fprintf(stderr, "lumadermix: cannot load %s%s%s\n", input.c_str(), why.empty() ? "" : ": ", why.c_str());
    reportEngineMessages(engine);
    // Nothing made for this photo (its reduction, made as it was decoded) may meet the next one.
    if (early) engine.ClearImageData();
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::path(output).parent_path();
  if (!folder.empty() && !fs::exists(folder, ec) && !fs::create_directories(folder, ec)) {
    std::fprintf(stderr, "lumadermix: cannot create the folder %s: %s\n", folder.c_str(), ec.message().c_str());
    return false;
  }
  const bool written = engine.PredictSkin(terminalProgress) && engine.WriteResult(output, true);
  endProgress();
  if (!written) {
    std::fprintf(stderr, "lumadermix: %s not masked\n", input.c_str());
    reportEngineMessages(engine);
    return false;
  }
  std::fprintf(results(), "wrote %s\n", output.c_str());
  std::fflush(results());
  if (timings) printTimings(input, engine.stepTimes);
  return true;
}

}  // namespace

bool warmKernelCache(PhotoCreator& engine) {
  // Every photo runs through the same tile and thumbnail sizes, so any small image compiles
  // (and caches) every program the networks need.
  constexpr int kSide = 64;
  owned_image<float> pixels;
  if (!pixels.allocate(kSide, kSide, 3)) return false;
  for (int i = 0; i < kSide * kSide * 3 + 3; ++i) pixels.data()[i] = (i % 3 == 0) ? 0.8f : (i % 3 == 1) ? 0.6f : 0.5f;
  if (!engine.LoadTexture(pixels.release().data, kSide, kSide, 3)) return false;
  const bool ran = engine.PredictSkin(nullptr);
  engine.ClearImageData();
  return ran;
}

int runMask(const MaskOptions& options) {
  std::vector<std::string> outputs;
  std::map<fs::path, std::string> inputOf;  // by the output's normal form
  for (const std::string& input : options.inputs) {
    std::string error;
    outputs.push_back(outputPathFor(options, input, error));
    if (outputs.back().empty()) {
      std::fprintf(stderr, "lumadermix: %s\n", error.c_str());
      return 2;
    }
    const auto [previous, added] = inputOf.emplace(fs::absolute(outputs.back()).lexically_normal(), input);
    if (!added) {
      std::fprintf(stderr, "lumadermix: %s and %s would both be written to %s; mask them into different folders\n",
                   previous->second.c_str(), input.c_str(), outputs.back().c_str());
      return 2;
    }
  }
  PhotoCreator engine(true);
  engine.diagnostics.keepToasts = true;  // no window: the messages go to standard error
  engine.windowless = true;
  engine.imageHandler.maskingPlan.outputPath = outputs[0];
  EarlyDecode first;
  engine.imageHandler.headerRead = [&first](int width, int height) { first.tell(width, height, false); };
  engine.imageHandler.conversionBand = [&first] { return first.band.load(std::memory_order_acquire); };
  engine.imageHandler.rowsConverted = [&engine](image_template<float> image, int rowBegin, int rowEnd) {
    engine.SourceRowsDecoded(image, rowBegin, rowEnd);
  };
  NNInference::startDriver();  // before the decode thread: the driver sets environment variables
  first.decoded = std::async(std::launch::async, [&engine, &first, &options] {
    struct Ended {  // however the decode ends, even by an exception
      EarlyDecode& first;
      ~Ended() { first.tell(0, 0, true); }
    } ended{first};
    return engine.DecodeMainImage(options.inputs[0], first.failed, first.title);
  });
  const bool networks = loadNetworks(engine);
  // The options first: the scale decides how the photo is reduced for the network.
  const bool applied = networks && applyOptions(engine, options);
  if (applied) useDecodeTime(engine, first);
  if (options.timings && networks)
    std::fprintf(stderr, "timings: start-up %.3f s (the first photo is decoded meanwhile)\n",
                 secondsSinceProcessStart());
  first.decoded.wait();
  engine.imageHandler.headerRead = nullptr;
  engine.imageHandler.conversionBand = nullptr;
  engine.imageHandler.rowsConverted = nullptr;
  if (!networks) return 3;
  if (!applied) return 2;
  int failed = 0;
  for (size_t i = 0; i < options.inputs.size(); ++i)
    if (!maskOne(engine, options.inputs[i], outputs[i], options.timings, i == 0 ? &first : nullptr)) ++failed;
  return failed == 0 ? 0 : 1;
}
