// The start selector's work: the target layer goes into a skin-mask engine as float RGB, the
// engine's RGBA output comes back into the layer. Two transfer paths: the channel ports suite
// when the host describes the document's channels, the classic plane-by-plane advance-state
// protocol otherwise.
//
// Sections:
//   1. Working rectangle, progress forwarding, host buffers
//   2. Channel port transfers (ReadLayerData, WriteLayerData)
//   3. Reading the layer (both paths)
//   4. Running the engine
//   5. Writing the result back (both paths)
//   6. UpdateLayers
#include "layer_exchange.h"
#include "diagnostics.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "PIUSuites.h"
#include "glfw_window.h"
#include "notifications.h"
#include "photo_creator.h"
#include "plane_kernels.h"

namespace {

constexpr char kProductName[] = "Lumadermix Skin Mask";
constexpr char kLayerMaskToast[] = "Please create a layer mask before applying the plugin!";

// Globals of the running filter, for the progress function the engine calls.
Globals* currentGlobals = nullptr;

// ---------------------------------------------------------------------------------------------
// 1. Working rectangle, progress forwarding, host buffers
// ---------------------------------------------------------------------------------------------

struct Area {
  PIRect32 rect{};
  int width = 0, height = 0;
  size_t pixels = 0;
  int depth = 8;  // bits per sample of the colour planes
  int selectionDepth = 8;
};

PIRect32 intersect(const PIRect32& a, const PIRect32& b) {
  PIRect32 r{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
             std::min(a.right, b.right)};
  if (r.bottom < r.top) r.bottom = r.top;
  if (r.right < r.left) r.right = r.left;
  return r;
}

PIRect32 fromRect16(const PIRect16& r) { return PIRect32{r.top, r.left, r.bottom, r.right}; }

// The selection's bounds (within the layer), else the first channel's, else the document's.
Area workingArea(const Globals* globals, const ReadChannelDesc* channels, const ReadChannelDesc* selection) {
  const PIFilterRecord* record = globals->filterRecord;
  Area area;
  if (selection && channels)
    area.rect = intersect(selection->bounds, channels->bounds);
  else if (selection)
    area.rect = selection->bounds;
  else if (channels)
    area.rect = channels->bounds;
  else if (globals->document)
    area.rect = globals->document->bounds;
  else
    area.rect = fromRect16(record->filterRect);
  area.width = std::max(0, area.rect.right - area.rect.left);
  area.height = std::max(0, area.rect.bottom - area.rect.top);
  area.pixels = static_cast<size_t>(area.width) * static_cast<size_t>(area.height);
  area.depth = channels ? channels->depth : record->depth;
  area.selectionDepth = selection ? selection->depth : 8;
  return area;
}

bool supportedDepth(int depth) { return depth == 8 || depth == 16 || depth == 32; }

int planesOfMode(int mode) {
  if (mode == kPIModeGrayScale || mode == kPIModeGray16) return 1;
  if (mode == kPIModeRGBColor || mode == kPIModeRGB48) return 3;
  throw std::runtime_error("Unsupported image mode.");
}

void hostProgress(const Globals* globals, int32_t done) {
  if (globals->filterRecord->progressProc) globals->filterRecord->progressProc(done, 100);
}

// The engine's progress function: forwards to the host and turns the host's abort into a
// cancelled window, which stops the network at its next tile.
void forwardProgress(void* engine, float percent) {
  const Globals* globals = currentGlobals;
  if (!globals) return;
  hostProgress(globals, percent >= 0.0f ? static_cast<int32_t>(std::min(percent, 100.0f)) : 0);
  const PIAbortProc aborted = globals->filterRecord->abortProc;
  if (aborted && aborted() && engine) static_cast<PhotoEngine*>(engine)->windowResult = kWindowCancelled;
}

// A host buffer of `bytes` in buffer slot `slot` (0 selection, 2 image); null when the host
// cannot give it.
char* hostBuffer(Globals* globals, int slot, size_t bytes) {
  if (!globals->bufferSuite || bytes == 0 || bytes > UINT32_MAX) return nullptr;
  uint32_t size = static_cast<uint32_t>(bytes);
  globals->buffers[slot] = globals->bufferSuite->New(&size, size);
  if (globals->buffers[slot] && size < bytes) globals->bufferSuite->Dispose(&globals->buffers[slot]);
  return static_cast<char*>(globals->buffers[slot]);
}

// What the engine reported without a window goes to the host's log, each problem once.
void printEngineMessages(PhotoEngine& engine) {
  for (const Problem& problem : engine.TakeProblems()) reportDiagnostic(problem.line());
}

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 2. Channel port transfers
// ---------------------------------------------------------------------------------------------

namespace {

PIPixelMemoryDesc packedRows(char* buffer, const ReadChannelDesc* channel) {
  const int32_t width = channel->bounds.right - channel->bounds.left;
  return PIPixelMemoryDesc{buffer, width * channel->depth, channel->depth, 0, channel->depth};
}

bool sameRect(const PIRect32& a, const PIRect32& b) {
  return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// True when the pixels of the channel's bounds are in buffer.
bool readChannel(Globals* globals, ReadChannelDesc* channel, char* buffer) {
  const PIChannelPortsSuite* ports = globals->channelPorts;
  if (!ports || !channel->port || !buffer) return false;
  PIBool readable = 0;
  if (ports->CanRead(channel->port, &readable) != kPINoErr) {
    *globals->result = kPIErrHostInsufficient;
    return false;
  }
  if (!readable) return false;
  const PIPixelMemoryDesc destination = packedRows(buffer, channel);
  PIRect32 rect = channel->bounds;
  // A read that covers less than asked would leave stale bytes in the buffer.
  if (ports->ReadPixelsFromLevel(channel->port, 0, &rect, &destination) != kPINoErr ||
      !sameRect(rect, channel->bounds)) {
    *globals->result = kPIErrHostInsufficient;
    return false;
  }
  return true;
}

}  // namespace

void ReadLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer, bool) {
  readChannel(globals, channel, buffer);
}

void WriteLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer) {
  const PIChannelPortsSuite* ports = globals->channelPorts;
  if (!ports || !channel->writePort || !buffer) return;
  PIBool writable = 0;
  if (ports->CanWrite(channel->writePort, &writable) != kPINoErr) {
    *globals->result = kPIErrHostInsufficient;
    return;
  }
  if (!writable) return;
  const PIPixelMemoryDesc source = packedRows(buffer, channel);
  PIRect32 rect = channel->bounds;
  if (ports->WritePixelsToBaseLevel(channel->writePort, &rect, &source) != kPINoErr)
    *globals->result = kPIErrHostInsufficient;
}

// ---------------------------------------------------------------------------------------------
// 3. Reading the layer
// ---------------------------------------------------------------------------------------------

namespace {

// Colour channels through the ports into rgb; the number of planes read.
int readPlanesFromPorts(Globals* globals, ReadChannelDesc* channels, const Area& area, char* buffer, float* rgb) {
  int planes = 0;
  for (ReadChannelDesc* channel = channels; channel && planes < 3 && *globals->result == kPINoErr;
       channel = channel->next) {
    channel->bounds = area.rect;
    if (channel->depth != area.depth || !readChannel(globals, channel, buffer)) {
      *globals->result = kPIErrReadFailed;
      return planes;
    }
    imageEmbedPlaneIntoRGBFloat(reinterpret_cast<const uint8_t*>(buffer), rgb, area.width, area.height,
                                area.width * area.depth / 8, area.depth, planes);
    ++planes;
  }
  return planes;
}

bool fitsRect16(const PIRect32& r) {
  return r.left >= INT16_MIN && r.top >= INT16_MIN && r.right <= INT16_MAX && r.bottom <= INT16_MAX;
}

void setRect16(PIRect16& target, const PIRect32& r) {
  PISetRect(&target, static_cast<int16_t>(r.left), static_cast<int16_t>(r.top), static_cast<int16_t>(r.right),
            static_cast<int16_t>(r.bottom));
}

PIErr advance(const PIFilterRecord* record) {
  return record->advanceState ? record->advanceState() : static_cast<PIErr>(kPIErrAbort);
}

// The classic protocol, one plane per advance; the number of planes read.
int readPlanesByAdvance(Globals* globals, const Area& area, int planes, float* rgb) {
  PIFilterRecord* record = globals->filterRecord;
  int read = 0;
  for (int16_t plane = 0; plane < planes; ++plane) {
    record->inLoPlane = record->inHiPlane = plane;
    setRect16(record->inRect, area.rect);
    if (record->haveMask) setRect16(record->maskRect, area.rect);
    const PIErr error = advance(record);
    if (error != kPINoErr || !record->inData) {
      *globals->result = kPIErrAbort;
      return read;
    }
    imageEmbedPlaneIntoRGBFloat(static_cast<const uint8_t*>(record->inData), rgb, area.width, area.height,
                                record->inRowBytes, area.depth, plane);
    ++read;
    record->inRect = record->maskRect = PIRect16{0, 0, 0, 0};
  }
  return read;
}

// ---------------------------------------------------------------------------------------------
// 4. Running the engine
// ---------------------------------------------------------------------------------------------

struct EngineRun {
  int outcome = kWindowFailed;
  std::unique_ptr<float[]> output;
};

void bindGlobals(PhotoCreator& engine, Globals* globals) {
  engine.AssignAlphaPointer(&globals->alpha1);
  if (engine.autoScaleFeature) engine.SetResolution(globals->scale);
  if (engine.bindLayerFlag) engine.SetMask(globals->layerFlag);
  engine.AssignSecondAlphaPointer(&globals->alpha2);
  if (engine.productName == kProductName) engine.SetSkinType(globals->skinType);
}

// Loads rgb (given up to the engine), shows the window when asked and obtains the output.
EngineRun runEngine(PhotoCreator& engine, Globals* globals, image_template<float> rgb, const Area& area,
                    bool hasLayerMask, bool showDialog) {
  EngineRun run;
  const PIDocumentDesc* document = globals->document;
  if (showDialog && document && document->iccProfileData && document->iccProfileSize > 0) {
    bool profileError = false;
    std::string profileTitle;
    engine.imageHandler.LoadICCProfile(document->iccProfileData, document->iccProfileSize, nullptr, profileError,
                                       profileTitle);
  }
  if (!engine.LoadTexture(rgb.data, area.width, area.height, 3)) return run;
  bindGlobals(engine, globals);
  if (engine.needsLayerMask && !hasLayerMask) engine.SetToast(kPersistentToast, kLayerMaskToast, "");

  if (showDialog) {
    InstallWindowShell();
    run.outcome = engine.Show(false, true);
    if (run.outcome != kWindowApplied) return run;
  }
  hostProgress(globals, 0);
  currentGlobals = globals;
  float* output = nullptr;
  const bool produced = engine.GetOutputImage(output, forwardProgress, !hasLayerMask);
  currentGlobals = nullptr;
  run.output.reset(output);
  // The host's abort during the run cancels it even when the engine had nothing to return.
  run.outcome = produced || engine.windowResult == kWindowCancelled ? static_cast<int>(engine.windowResult)
                                                                    : static_cast<int>(kWindowFailed);
  hostProgress(globals, 100);
  return run;
}

// ---------------------------------------------------------------------------------------------
// 5. Writing the result back
// ---------------------------------------------------------------------------------------------

// Plane `plane` of the output into the channel, through the selection when there is one.
void writePlaneToPort(Globals* globals, ReadChannelDesc* channel, const Area& area, const float* output, int plane,
                      char* buffer, const char* selectionBuffer) {
  channel->bounds = area.rect;
  // Unselected pixels keep their values: the buffer starts as the channel's pixels.
  if (selectionBuffer && !readChannel(globals, channel, buffer)) {
    if (*globals->result == kPINoErr) *globals->result = kPIErrHostInsufficient;
    return;
  }
  imageExtractPlaneFromRGBFloatWithMask(output, reinterpret_cast<uint8_t*>(buffer), area.pixels, channel->depth, plane,
                                        reinterpret_cast<const uint8_t*>(selectionBuffer), area.selectionDepth);
  WriteLayerData(globals, channel, buffer);
}

void writeBackToPorts(Globals* globals, ReadChannelDesc* channels, ReadChannelDesc* selection,
                      ReadChannelDesc* coverage, const Area& area, const float* output, char* buffer,
                      bool writeColours) {
  char* selectionBuffer = nullptr;
  if (selection) {
    selectionBuffer = hostBuffer(globals, 0, area.pixels * static_cast<size_t>(area.selectionDepth) / 8);
    selection->bounds = area.rect;
    if (!readChannel(globals, selection, selectionBuffer)) {
      if (*globals->result == kPINoErr) *globals->result = kPIErrHostInsufficient;
      return;
    }
  }
  int plane = 0;
  for (ReadChannelDesc* channel = channels; writeColours && channel && plane < 3; channel = channel->next, ++plane) {
    writePlaneToPort(globals, channel, area, output, plane, buffer, selectionBuffer);
    if (*globals->result != kPINoErr) return;
  }
  if (globals->layerFlag && coverage) writePlaneToPort(globals, coverage, area, output, 3, buffer, selectionBuffer);
}

void writePlaneByAdvance(Globals* globals, const Area& area, const float* output, int16_t plane) {
  PIFilterRecord* record = globals->filterRecord;
  record->outLoPlane = record->outHiPlane = plane;
  setRect16(record->outRect, area.rect);
  if (record->haveMask) setRect16(record->maskRect, area.rect);
  if (advance(record) != kPINoErr || !record->outData) {
    *globals->result = kPIErrAbort;
    return;
  }
  const bool masked = record->haveMask && record->maskData;
  for (int y = 0; y < area.height; ++y) {
    auto* row = static_cast<uint8_t*>(record->outData) + static_cast<ptrdiff_t>(y) * record->outRowBytes;
    const auto* maskRow =
        masked ? static_cast<const uint8_t*>(record->maskData) + static_cast<ptrdiff_t>(y) * record->maskRowBytes
               : nullptr;
    imageExtractPlaneFromRGBFloatWithMask(output + static_cast<size_t>(y) * area.width * 4, row,
                                          static_cast<size_t>(area.width), area.depth, plane, maskRow, 8);
  }
  record->outRect = record->maskRect = PIRect16{0, 0, 0, 0};
}

void writeBackByAdvance(Globals* globals, const Area& area, const float* output, int planes) {
  for (int16_t plane = 0; plane < planes && *globals->result == kPINoErr; ++plane)
    writePlaneByAdvance(globals, area, output, plane);
  // The coverage goes to the transparency plane, which follows the colour planes.
  if (globals->layerFlag && globals->filterRecord->planes > planes && *globals->result == kPINoErr)
    writePlaneByAdvance(globals, area, output, static_cast<int16_t>(planes));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 6. UpdateLayers
// ---------------------------------------------------------------------------------------------

void UpdateLayers(bool, Globals* const& globals, ReadChannelDesc*& channels, ReadChannelDesc*& selection, char*& buffer,
                  unsigned, unsigned, unsigned, bool showDialog) {
  PIFilterRecord* record = globals->filterRecord;
  int16_t& result = *globals->result;
  const int planes = planesOfMode(record->imageMode);
  const Area area = workingArea(globals, channels, selection);
  if (area.pixels == 0 || !supportedDepth(area.depth) || !supportedDepth(area.selectionDepth) ||
      (!channels && !fitsRect16(area.rect))) {
    reportDiagnostic("Nothing to process: the layer area is empty or its depth unsupported");
    result = kPIErrReadFailed;
    return;
  }

  const Clock::time_point start = Clock::now();
  auto engine = std::make_unique<PhotoCreator>(false);
  engine->diagnostics.keepToasts = true;  // until a window shows them
  engine->InitAILayers(OpenCL);
  if (!engine->LoadModelSystem(OpenCL) || !engine->LoadModel(OpenCL, false)) {
    printEngineMessages(*engine);
    result = kPIErrReadFailed;
    return;
  }

  // The coverage plane is written with the colour planes' buffer, so it must hold either.
  PIDocumentDesc* document = globals->document;
  ReadChannelDesc* layerMask = channels && document ? document->targetLayerMask : nullptr;
  ReadChannelDesc* coverage =
      engine->needsLayerMask && layerMask ? layerMask : (channels && document ? document->targetTransparency : nullptr);
  const int bufferDepth = std::max(area.depth, coverage && supportedDepth(coverage->depth) ? coverage->depth : 8);
  if (coverage && !supportedDepth(coverage->depth)) coverage = nullptr;
  if (channels) {
    buffer = hostBuffer(globals, 2, area.pixels * static_cast<size_t>(bufferDepth) / 8);
    if (!buffer) {
      result = kPIErrMemFull;
      return;
    }
  }
  owned_image<float> rgb;
  if (!rgb.allocate(area.width, area.height, 3)) {
    result = kPIErrMemFull;
    ReleaseProxyMemory(globals);
    return;
  }
  std::fill_n(rgb.data(), area.pixels * 3 + 3, 0.0f);

  const Clock::time_point readStart = Clock::now();
  const int read = channels ? readPlanesFromPorts(globals, channels, area, buffer, rgb.data())
                            : readPlanesByAdvance(globals, area, planes, rgb.data());
  if (result != kPINoErr || read < 3) {
    if (result == kPINoErr) result = kPIErrReadFailed;
    ReleaseProxyMemory(globals);
    return;
  }
  const double readMs = millisecondsSince(readStart);

  const Clock::time_point engineStart = Clock::now();
  const bool hasLayerMask = layerMask != nullptr;
  engine->diagnostics.keepToasts = !showDialog;
  EngineRun run = runEngine(*engine, globals, rgb.release(), area, hasLayerMask, showDialog);
  engine->diagnostics.keepToasts = true;
  printEngineMessages(*engine);
  engine.reset();
  const double engineMs = millisecondsSince(engineStart);

  if (run.outcome == kWindowClosed || run.outcome == kWindowCancelled) {
    result = kPIErrUserCanceled;
  } else if (!run.output || run.outcome == kWindowFailed) {
    result = kPIErrReadFailed;
  } else {
    const Clock::time_point writeStart = Clock::now();
    // With a layer mask the photo is left as it is: the mask does the hiding, and colours
    // blended toward white would replace the hidden pixels for good.
    const bool coverageInLayerMask = globals->layerFlag && coverage && coverage == layerMask;
    if (!coverageInLayerMask) imagePremultiplyAlphaToWhite(run.output.get(), area.pixels);
    if (channels)
      writeBackToPorts(globals, channels, selection, coverage, area, run.output.get(), buffer, !coverageInLayerMask);
    else
      writeBackByAdvance(globals, area, run.output.get(), planes);
    char timing[160];
    std::snprintf(timing, sizeof timing,
                  "Lumadermix filter: %dx%d, %d bits: read %.0f ms, engine %.0f ms, write-back %.0f ms (total %.0f ms)",
                  area.width, area.height, area.depth, readMs, engineMs, millisecondsSince(writeStart),
                  millisecondsSince(start));
    logDiagnostic(timing);
  }
  ReleaseProxyMemory(globals);
  buffer = nullptr;
}
