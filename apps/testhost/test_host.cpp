// The host side of the filter interface. The plug-in calls plain C procedures without a
// context argument, so the state of the running filter is one Session reached through a
// process-wide pointer, set for the length of each run.
//
// Sections:
//   1. Planes and documents
//   2. Recorded actions as text
//   3. Session: handles, descriptors, suites, classic protocol, progress
//   4. Host: module loading and the selector sequence
#include "test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace testhost {

// ---------------------------------------------------------------------------------------------
// 1. Planes and documents
// ---------------------------------------------------------------------------------------------

Plane::Plane(int depth_, int width_, int height_)
    : depth(depth_), width(width_), height(height_), bytes(static_cast<size_t>(width_) * height_ * (depth_ / 8), 0) {}

// Samples are stored row by row with no padding, in native byte order; memcpy reads 16- and 32-bit
// values without any alignment requirement.
double Plane::get(int x, int y) const {
  const uint8_t* at = bytes.data() + (static_cast<size_t>(y) * width + x) * sampleBytes();
  if (depth == 8) return *at;
  if (depth == 16) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
  }
  float v;
  std::memcpy(&v, at, 4);
  return v;
}

void Plane::set(int x, int y, double value) {
  uint8_t* at = bytes.data() + (static_cast<size_t>(y) * width + x) * sampleBytes();
  if (depth == 8) {
    *at = static_cast<uint8_t>(value);
  } else if (depth == 16) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(at, &v, 2);
  } else {
    const float v = static_cast<float>(value);
    std::memcpy(at, &v, 4);
  }
}

// 16- and 32-bit documents share the 48-bit RGB mode; depth, not mode, tells them apart.
int rgbMode(int depth) { return depth == 8 ? kPIModeRGBColor : kPIModeRGB48; }

// Builds a deterministic test image: each channel is a sine pattern shifted by 1.7 per channel,
// kept within 0.05..0.95 and scaled to the depth's full value (255, 32768 or 1.0).
Document Document::make(int width, int height, int mode, int depth, int channels) {
  Document document;
  document.width = width;
  document.height = height;
  document.mode = mode;
  document.depth = depth;
  const double full = depth == 8 ? 255.0 : depth == 16 ? 32768.0 : 1.0;
  for (int c = 0; c < channels; ++c) {
    Plane plane(depth, width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // At x = y = c = 0, t = 0.5 + 0.45·sin 0 = 0.5, which is stored as floor(0.5·255) = 127 at
        // depth 8.
        const double t = 0.5 + 0.45 * std::sin(0.37 * x + 0.23 * y + 1.7 * c);
        plane.set(x, y, depth == 32 ? t : std::floor(t * full));
      }
    document.colour.push_back(std::move(plane));
  }
  return document;
}

// Depth and the ICC profile are not compared. Optional planes are compared as wholes, so a present
// plane and an absent one differ.
bool Document::operator==(const Document& other) const {
  return width == other.width && height == other.height && mode == other.mode && colour == other.colour &&
         transparency == other.transparency && layerMask == other.layerMask && selection == other.selection;
}

// ---------------------------------------------------------------------------------------------
// 2. Recorded actions as text
// ---------------------------------------------------------------------------------------------

std::string keyText(PIKey key) {
  // The first character comes from the highest byte of the key, the last from the lowest.
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((key >> (24 - 8 * i)) & 0xFF);
  return text;
}

namespace {
// Reads four characters; actionFromText checks the length before calling.
PIKey keyOf(const std::string& text) { return PI_FOURCC(text[0], text[1], text[2], text[3]); }
}  // namespace

std::string actionToText(const Action& action) {
  std::ostringstream out;
  // 17 significant digits let any double written here be read back as the same value.
  out.precision(17);
  for (const ActionItem& item : action)
    out << keyText(item.key) << ' ' << keyText(item.type) << ' ' << item.value << '\n';
  return out.str();
}

bool actionFromText(const std::string& text, Action& action, std::string& error) {
  // The action is cleared first, so after a failure it holds the items from the lines before the
  // bad one.
  action.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and lines starting with '#' are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, type;
    ActionItem item;
    // Fields after the value are ignored. A line fails when it has fewer than three fields, a
    // value that is not a number, or a key or type that is not exactly four characters long.
    if (!(fields >> key >> type >> item.value) || key.size() != 4 || type.size() != 4) {
      error = "not an action line: \"" + line + "\" (expected KEY TYPE VALUE, e.g. \"SenF doub 85\")";
      return false;
    }
    item.key = keyOf(key);
    item.type = keyOf(type);
    action.push_back(item);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// 3. Session
// ---------------------------------------------------------------------------------------------

namespace {

struct HostHandle {
  std::vector<uint8_t> bytes;
};

struct Port {
  std::string name;
  Plane* plane = nullptr;
  bool readable = true, writable = true;
};

struct Reader {
  Action items;
  size_t next = 0;     // the key getKey delivers next
  size_t current = 0;  // the key whose value the get procedures read
};

// Holds all state of one run. Host::drive creates it on its stack and points `session` at it, and
// every procedure given to the plug-in reaches it through that pointer, so they work only during a
// run. Ports, channels, readers and writers are held by unique_ptr, so the addresses handed out
// stay fixed while the vectors grow.
struct Session {
  Document* document = nullptr;
  HostOptions options;
  RunOutcome outcome;
  std::set<HostHandle*> handles;
  std::set<void*> buffers;
  std::vector<std::unique_ptr<Port>> ports;
  std::vector<std::unique_ptr<PIChannelDesc>> channels;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::unique_ptr<Action>> writers;

  // Classic protocol: the buffers handed out and the output plane still to be committed.
  std::vector<uint8_t> inBuffer, outBuffer, maskBuffer;
  // -1 when no classic output is waiting to be copied back into a plane.
  int pendingOutPlane = -1;
  PIRect16 pendingOutRect{};
};

// Null outside Host::drive; the one pointer allows a single run at a time.
Session* session = nullptr;

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- Handles ---------------------------------------------------------------------------------

PIHandle newHandle(int32_t size) {
  // Every handle is registered in the session, so handles the plug-in never disposes are counted
  // and freed when the run ends.
  if (size < 0) return nullptr;
  auto* handle = new HostHandle{std::vector<uint8_t>(static_cast<size_t>(size), 0)};
  session->handles.insert(handle);
  return handle;
}
void disposeHandle(PIHandle handle) {
  auto* h = static_cast<HostHandle*>(handle);
  // Only handles registered in this session are deleted; a pointer disposed twice, or not made
  // here, is ignored.
  if (session->handles.erase(h)) delete h;
}
int32_t handleSize(PIHandle handle) { return static_cast<int32_t>(static_cast<HostHandle*>(handle)->bytes.size()); }
PIErr setHandleSize(PIHandle handle, int32_t size) {
  if (size < 0) return kPIErrMemFull;
  // Resizing may move the bytes, so a pointer from an earlier lockHandle is not valid after a size
  // change.
  static_cast<HostHandle*>(handle)->bytes.resize(static_cast<size_t>(size));
  return kPINoErr;
}
// Locking just returns the current bytes; there is no lock state, so unlockHandle has nothing to
// do.
void* lockHandle(PIHandle handle, PIBool) { return static_cast<HostHandle*>(handle)->bytes.data(); }
void unlockHandle(PIHandle) {}
void recoverSpace(int32_t) {}

// disposeHandle fills both the dispose slot and the last slot of the table.
PIHandleProcs handleProcs{kPIHandleProcsVersion, kPIHandleProcsCount, newHandle,    disposeHandle, handleSize,
                          setHandleSize,         lockHandle,          unlockHandle, recoverSpace,  disposeHandle};

// --- Descriptors: a handle holds the items as (key, type, value) records ---------------------

PIHandle actionToHandle(const Action& action) {
  // The handle holds the ActionItem records as raw bytes in their in-memory layout;
  // actionFromHandle reads them back the same way.
  auto* handle = static_cast<HostHandle*>(newHandle(0));
  handle->bytes.resize(action.size() * sizeof(ActionItem));
  if (!action.empty()) std::memcpy(handle->bytes.data(), action.data(), handle->bytes.size());
  return handle;
}
Action actionFromHandle(PIHandle descriptor) {
  Action action;
  if (!descriptor) return action;
  const auto& bytes = static_cast<HostHandle*>(descriptor)->bytes;
  // Trailing bytes short of a whole record are dropped by the integer division; a null descriptor
  // gives an empty action.
  action.resize(bytes.size() / sizeof(ActionItem));
  if (!action.empty()) std::memcpy(action.data(), bytes.data(), action.size() * sizeof(ActionItem));
  return action;
}

PIReadToken openReader(PIHandle descriptor, const PIKey*) {
  if (!descriptor) return nullptr;
  // Each reader works on its own copy of the items and lives until the run ends; closeReader does
  // nothing, so tokens stay valid for the whole run.
  session->readers.push_back(std::make_unique<Reader>(Reader{actionFromHandle(descriptor), 0, 0}));
  return session->readers.back().get();
}
PIErr closeReader(PIReadToken) { return kPINoErr; }
PIBool getKey(PIReadToken token, PIKey* key, PIType* type, int32_t* flags) {
  auto* reader = static_cast<Reader*>(token);
  // Returns 0 once every item has been delivered, which ends the plug-in's read loop.
  if (reader->next >= reader->items.size()) return 0;
  reader->current = reader->next++;
  const ActionItem& item = reader->items[reader->current];
  *key = item.key;
  *type = item.type;
  *flags = 0;
  return 1;
}
// The value of the key getKey delivered last, when it has the wanted type.
const ActionItem* takeItem(PIReadToken token, PIType wanted) {
  auto* reader = static_cast<Reader*>(token);
  // No value can be read before the first getKey.
  if (reader->next == 0) return nullptr;
  const ActionItem* item = &reader->items[reader->current];
  // A type mismatch reads as a missing parameter, so an integer item cannot be fetched with
  // getFloat, or the other way round.
  return item->type == wanted ? item : nullptr;
}
// The stored double is converted by truncation toward zero: 2.9 reads as 2.
PIErr getInteger(PIReadToken token, int32_t* value) {
  const ActionItem* item = takeItem(token, kPITypeInteger);
  if (!item) return kPIErrMissingParameter;
  *value = static_cast<int32_t>(item->value);
  return kPINoErr;
}
PIErr getFloat(PIReadToken token, double* value) {
  const ActionItem* item = takeItem(token, kPITypeFloat);
  if (!item) return kPIErrMissingParameter;
  *value = item->value;
  return kPINoErr;
}
// Types this host never records.
template <typename... Args>
PIErr notRecorded(PIReadToken, Args...) {
  return kPIErrMissingParameter;
}

// Only integer and float items can be read; every other read procedure reports a missing
// parameter.
PIReadDescriptorProcs readProcs{kPIReadDescriptorProcsVersion,
                                kPIReadDescriptorProcsCount,
                                openReader,
                                closeReader,
                                getKey,
                                getInteger,
                                getFloat,
                                notRecorded<uint32_t*, double*>,
                                notRecorded<PIBool*>,
                                notRecorded<PIHandle*>,
                                notRecorded<PIHandle*>,
                                notRecorded<uint32_t*>,
                                notRecorded<PIType*>,
                                notRecorded<void*>,
                                notRecorded<PIType*, PIHandle*>,
                                notRecorded<uint32_t*>,
                                notRecorded<unsigned char*>,
                                notRecorded<int32_t, int32_t, int32_t*>,
                                notRecorded<const double*, const double*, double*>,
                                notRecorded<const double*, const double*, uint32_t*, double*>};

PIWriteToken openWriter() {
  // Each writer is an Action owned by the session until the run ends.
  session->writers.push_back(std::make_unique<Action>());
  return session->writers.back().get();
}
// Each close makes a new handle from the items written so far; it is registered like any other
// handle.
PIErr closeWriter(PIWriteToken token, PIHandle* descriptor) {
  *descriptor = actionToHandle(*static_cast<Action*>(token));
  return kPINoErr;
}
PIErr putInteger(PIWriteToken token, PIKey key, int32_t value) {
  static_cast<Action*>(token)->push_back(ActionItem{key, kPITypeInteger, static_cast<double>(value)});
  return kPINoErr;
}
PIErr putFloat(PIWriteToken token, PIKey key, const double* value) {
  static_cast<Action*>(token)->push_back(ActionItem{key, kPITypeFloat, *value});
  return kPINoErr;
}
template <typename... Args>
PIErr notWritten(PIWriteToken, PIKey, Args...) {
  return kPIErrMissingParameter;
}

// Only integers and floats are recorded; the other put procedures refuse their value.
PIWriteDescriptorProcs writeProcs{kPIWriteDescriptorProcsVersion,
                                  kPIWriteDescriptorProcsCount,
                                  openWriter,
                                  closeWriter,
                                  putInteger,
                                  putFloat,
                                  notWritten<uint32_t, const double*>,
                                  notWritten<PIBool>,
                                  notWritten<PIHandle>,
                                  notWritten<PIHandle>,
                                  notWritten<PIType, uint32_t>,
                                  notWritten<PIType>,
                                  notWritten<const void*>,
                                  notWritten<PIType, PIHandle>,
                                  notWritten<uint32_t>,
                                  notWritten<const unsigned char*>,
                                  notWritten<PIType>,
                                  notWritten<PIType, PIHandle>};

// --- Channel ports ---------------------------------------------------------------------------

Port* portOf(PIChannelPort port) { return reinterpret_cast<Port*>(port); }
// A linear search over this session's ports, used to reject a port pointer the host did not hand
// out.
bool knownPort(PIChannelPort port) {
  for (const auto& p : session->ports)
    if (reinterpret_cast<PIChannelPort>(p.get()) == port) return true;
  return false;
}

// Only one resolution level exists, which is why readPixels accepts level 0 alone.
PIErr countLevels(PIChannelPort, int32_t* levels) {
  *levels = 1;
  return kPINoErr;
}
PIErr getDepth(PIChannelPort port, int32_t* depth) {
  *depth = portOf(port)->plane->depth;
  return kPINoErr;
}
// PIRect32 is ordered top, left, bottom, right, so the bounds cover the whole plane from the
// origin.
PIErr getBounds(PIChannelPort port, PIRect32* bounds) {
  *bounds = PIRect32{0, 0, portOf(port)->plane->height, portOf(port)->plane->width};
  return kPINoErr;
}
PIErr canRead(PIChannelPort port, PIBool* can) {
  if (!knownPort(port)) return kPIErrHostInsufficient;
  *can = portOf(port)->readable;
  return kPINoErr;
}
PIErr canWrite(PIChannelPort port, PIBool* can) {
  if (!knownPort(port)) return kPIErrHostInsufficient;
  *can = portOf(port)->writable;
  return kPINoErr;
}

// Right and bottom are exclusive; an empty rectangle, with left == right or top == bottom, is
// accepted.
bool insidePlane(const Plane& plane, const PIRect32& r) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= plane.width &&
         r.bottom <= plane.height;
}

// Copies between the plane and memory described in bits, sample by sample.
PIErr transfer(PIChannelPort port, PIRect32* rect, const PIPixelMemoryDesc* memory, bool write) {
  if (!knownPort(port) || !rect || !memory || !memory->data) return kPIErrHostInsufficient;
  Plane& plane = *portOf(port)->plane;
  // The memory must have the plane's depth and must start and step on whole bytes; no depth
  // conversion or bit packing is done.
  if (!insidePlane(plane, *rect) || memory->depth != plane.depth || memory->colBits % 8 || memory->rowBits % 8 ||
      memory->bitOffset % 8)
    return kPIErrHostInsufficient;
  // Only the copying is timed; the time goes into readMs or writeMs, and each successful transfer
  // is logged with port name, direction and rectangle.
  const Clock::time_point start = Clock::now();
  const size_t sample = plane.sampleBytes();
  auto* base = static_cast<uint8_t*>(memory->data) + memory->bitOffset / 8;
  for (int32_t y = rect->top; y < rect->bottom; ++y) {
    // Rows of memory lie rowBits/8 bytes apart, starting with the rectangle's top row at base.
    uint8_t* row = base + static_cast<ptrdiff_t>(y - rect->top) * (memory->rowBits / 8);
    uint8_t* planeRow = plane.bytes.data() + (static_cast<size_t>(y) * plane.width + rect->left) * sample;
    const size_t width = static_cast<size_t>(rect->right - rect->left);
    // When columns are exactly one sample apart, the row is contiguous and copied at once;
    // otherwise samples are copied one by one with the caller's column step, for example 6 bytes
    // for interleaved 16-bit RGB.
    if (static_cast<size_t>(memory->colBits / 8) == sample) {
      if (write)
        std::memcpy(planeRow, row, width * sample);
      else
        std::memcpy(row, planeRow, width * sample);
      continue;
    }
    for (size_t x = 0; x < width; ++x) {
      uint8_t* at = row + x * (memory->colBits / 8);
      if (write)
        std::memcpy(planeRow + x * sample, at, sample);
      else
        std::memcpy(at, planeRow + x * sample, sample);
    }
  }
  (write ? session->outcome.writeMs : session->outcome.readMs) += msSince(start);
  session->outcome.transfers.push_back(Transfer{portOf(port)->name, write, *rect});
  return kPINoErr;
}
PIErr readPixels(PIChannelPort port, int32_t level, PIRect32* rect, const PIPixelMemoryDesc* destination) {
  if (level != 0) return kPIErrHostInsufficient;
  return transfer(port, rect, destination, false);
}
PIErr writePixels(PIChannelPort port, PIRect32* rect, const PIPixelMemoryDesc* source) {
  // Writes are refused on ports marked as not writable.
  if (!portOf(port)->writable) return kPIErrHostInsufficient;
  return transfer(port, rect, source, true);
}

// getBounds fills both bounds slots of the suite.
PIChannelPortsSuite channelPortsSuite{countLevels, getDepth, getBounds,  getBounds,
                                      canRead,     canWrite, readPixels, writePixels};

// --- Buffers ---------------------------------------------------------------------------------

void* newBuffer(uint32_t* requested, uint32_t minimum) {
  // The buffer is at least `minimum` bytes and grows to `requested` when that is larger, and the
  // granted size is written back. A zero request still allocates one byte, so a non-null pointer
  // comes back.
  const uint32_t size = std::max(*requested, minimum);
  void* buffer = std::malloc(size ? size : 1);
  if (!buffer) return nullptr;
  *requested = size;
  session->buffers.insert(buffer);
  return buffer;
}
void disposeBuffer(void** buffer) {
  if (!buffer || !*buffer) return;
  // Only buffers from this session are freed; the caller's pointer is cleared either way.
  if (session->buffers.erase(*buffer)) std::free(*buffer);
  *buffer = nullptr;
}
// No buffer size is tracked, and the free space is reported as unlimited.
uint32_t bufferSize(void*) { return 0; }
uint32_t bufferSpace() { return UINT32_MAX; }

PIBufferSuite bufferSuite{newBuffer, disposeBuffer, bufferSize, bufferSpace};

// --- Basic suite -----------------------------------------------------------------------------

int32_t acquireSuite(const char* name, int32_t version, const void** suite) {
  const HostOptions& options = session->options;
  // Each suite is offered only when its option is on and both name and version match exactly;
  // anything else is reported missing.
  if (options.channelPortsSuite && std::strcmp(name, kPIChannelPortsSuiteName) == 0 &&
      version == kPIChannelPortsSuiteVersion) {
    *suite = &channelPortsSuite;
    return 0;
  }
  if (options.bufferSuite && std::strcmp(name, kPIBufferSuiteName) == 0 && version == kPIBufferSuiteVersion) {
    *suite = &bufferSuite;
    return 0;
  }
  return kPIErrSuiteMissing;
}
int32_t releaseSuite(const char*, int32_t) { return 0; }
PIBool isEqual(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// Block allocation goes straight to the C heap and is not tracked in the session.
int32_t allocateBlock(size_t size, void** block) {
  *block = std::malloc(size);
  return *block ? 0 : kPIErrMemFull;
}
int32_t freeBlock(void* block) {
  std::free(block);
  return 0;
}
int32_t reallocateBlock(void* block, size_t size, void** newBlock) {
  *newBlock = std::realloc(block, size);
  return *newBlock ? 0 : kPIErrMemFull;
}
int32_t undefined() { return 0; }

PIBasicSuite basicSuite{acquireSuite, releaseSuite, isEqual, allocateBlock, freeBlock, reallocateBlock, undefined};

// --- Classic protocol ------------------------------------------------------------------------

bool emptyRect(const PIRect16& r) { return r.right <= r.left || r.bottom <= r.top; }

// Plane indices follow the classic numbering: the colour planes first, then the transparency plane
// directly after them; any other index has no plane.
Plane* classicPlane(int index) {
  Document& document = *session->document;
  if (index >= 0 && index < static_cast<int>(document.colour.size())) return &document.colour[index];
  if (index == static_cast<int>(document.colour.size()) && document.transparency) return &*document.transparency;
  return nullptr;
}

bool insideDocument(const PIRect16& r) {
  const Document& d = *session->document;
  return r.left >= 0 && r.top >= 0 && r.right <= d.width && r.bottom <= d.height;
}

// Copies rect of plane into buffer with rows of rowBytes (or back when `toPlane`).
void copyRect(Plane& plane, const PIRect16& r, std::vector<uint8_t>& buffer, int32_t rowBytes, bool toPlane) {
  // Buffer rows are rowBytes apart, which can exceed the pixel data when padding is on; only the
  // pixel bytes of each row are copied.
  const size_t sample = plane.sampleBytes();
  const size_t width = static_cast<size_t>(r.right - r.left) * sample;
  for (int y = r.top; y < r.bottom; ++y) {
    uint8_t* row = buffer.data() + static_cast<size_t>(y - r.top) * rowBytes;
    uint8_t* planeRow = plane.bytes.data() + (static_cast<size_t>(y) * plane.width + r.left) * sample;
    if (toPlane)
      std::memcpy(planeRow, row, width);
    else
      std::memcpy(row, planeRow, width);
  }
}

// Shared with advanceState and commitPendingOutput, which have no argument to reach it through;
// Host::drive resets it for each run.
PIFilterRecord filterRecord{};

// Copies the last output buffer back into its plane. It uses the record's current outRowBytes, so
// it must run before advanceState recomputes them.
void commitPendingOutput() {
  if (session->pendingOutPlane < 0) return;
  copyRect(*classicPlane(session->pendingOutPlane), session->pendingOutRect, session->outBuffer,
           filterRecord.outRowBytes, true);
  session->pendingOutPlane = -1;
}

int32_t rowBytesFor(const PIRect16& r, int depth) {
  // classicRowPadding adds bytes at the end of each row to test that a plug-in steps by rowBytes:
  // 10 pixels at depth 16 with padding 4 give 24 bytes per row.
  return (r.right - r.left) * (depth / 8) + session->options.classicRowPadding;
}

PIErr advanceState() {
  ++session->outcome.advanceCalls;
  // The previous output goes back into its plane before the new request replaces the buffers and
  // row sizes.
  commitPendingOutput();
  PIFilterRecord& record = filterRecord;
  record.inData = record.outData = nullptr;
  record.maskData = nullptr;
  if (!emptyRect(record.inRect)) {
    // Only single-plane requests are served; a range of planes, an unknown plane or a rectangle
    // outside the document aborts.
    Plane* plane = record.inLoPlane == record.inHiPlane ? classicPlane(record.inLoPlane) : nullptr;
    if (!plane || !insideDocument(record.inRect)) return kPIErrAbort;
    record.inRowBytes = rowBytesFor(record.inRect, plane->depth);
    // Each request gets a freshly zeroed buffer, and inData points into it until the next
    // advanceState.
    session->inBuffer.assign(static_cast<size_t>(record.inRowBytes) * (record.inRect.bottom - record.inRect.top), 0);
    copyRect(*plane, record.inRect, session->inBuffer, record.inRowBytes, false);
    record.inData = session->inBuffer.data();
  }
  if (!emptyRect(record.outRect)) {
    Plane* plane = record.outLoPlane == record.outHiPlane ? classicPlane(record.outLoPlane) : nullptr;
    if (!plane || !insideDocument(record.outRect)) return kPIErrAbort;
    record.outRowBytes = rowBytesFor(record.outRect, plane->depth);
    session->outBuffer.assign(static_cast<size_t>(record.outRowBytes) * (record.outRect.bottom - record.outRect.top),
                              0);
    // The output buffer starts as the plane's pixels, as an editor hands it out.
    copyRect(*plane, record.outRect, session->outBuffer, record.outRowBytes, false);
    record.outData = session->outBuffer.data();
    // The output is copied back on the next advanceState, or after the Start selector returns.
    session->pendingOutPlane = record.outLoPlane;
    session->pendingOutRect = record.outRect;
  }
  // The mask buffer is filled only when the plug-in asked for it and the document has a selection.
  if (record.haveMask && !emptyRect(record.maskRect) && session->document->selection) {
    if (!insideDocument(record.maskRect)) return kPIErrAbort;
    record.maskRowBytes = rowBytesFor(record.maskRect, session->document->selection->depth);
    session->maskBuffer.assign(
        static_cast<size_t>(record.maskRowBytes) * (record.maskRect.bottom - record.maskRect.top), 0);
    copyRect(*session->document->selection, record.maskRect, session->maskBuffer, record.maskRowBytes, false);
    record.maskData = session->maskBuffer.data();
  }
  return kPINoErr;
}

// --- Progress and abort ----------------------------------------------------------------------

void progress(int32_t, int32_t) { ++session->outcome.progressCalls; }
PIBool aborted() {
  const int at = session->options.abortAtProgressCall;
  // A negative setting never aborts. With 3, aborted reports true once the third progress call has
  // been made, and keeps reporting it for the rest of the run.
  return at >= 0 && session->outcome.progressCalls >= at;
}

// --- The document as the plug-in sees it ----------------------------------------------------

PIChannelDesc* describe(Plane* plane, const std::string& name, int16_t type, PIChannelDesc* previous) {
  // The port and the channel description are owned by the session as heap objects, so the pointers
  // handed out and the name's c_str stay valid until the run ends.
  auto port = std::make_unique<Port>(Port{name, plane, true, true});
  auto channel = std::make_unique<PIChannelDesc>();
  // The same port serves reading and writing.
  channel->port = channel->writePort = reinterpret_cast<PIChannelPort>(port.get());
  channel->bounds = PIRect32{0, 0, plane->height, plane->width};
  channel->depth = plane->depth;
  channel->channelType = type;
  session->ports.push_back(std::move(port));
  session->channels.push_back(std::move(channel));
  PIChannelDesc* described = session->channels.back().get();
  described->name = session->ports.back()->name.c_str();
  // Linking to `previous` chains the colour channels into one list.
  if (previous) previous->next = described;
  return described;
}

PIDocumentDesc documentInfo{};

// The bounding rectangle of the selected pixels, as an editor describes its selection.
PIRect32 selectedBounds(const Plane& selection) {
  // Starts inverted (top = height, left = width, bottom = right = 0), so the first selected pixel
  // sets all four edges; with no selected pixel, right stays at or below left and the result is
  // the zero rectangle.
  PIRect32 bounds{selection.height, selection.width, 0, 0};
  for (int y = 0; y < selection.height; ++y)
    for (int x = 0; x < selection.width; ++x) {
      if (selection.get(x, y) <= 0) continue;
      bounds = PIRect32{std::min(bounds.top, y), std::min(bounds.left, x), std::max(bounds.bottom, y + 1),
                        std::max(bounds.right, x + 1)};
    }
  if (bounds.right <= bounds.left) bounds = PIRect32{0, 0, 0, 0};
  return bounds;
}

void describeDocument(Document& document) {
  // documentInfo is global and reset for each run; its pointers refer to the session's channels
  // and the document's ICC bytes.
  documentInfo = PIDocumentDesc{};
  documentInfo.imageMode = document.mode;
  documentInfo.depth = document.depth;
  documentInfo.bounds = PIRect32{0, 0, document.height, document.width};
  static const char* const kNames[] = {"Red", "Green", "Blue", "Black"};
  PIChannelDesc* previous = nullptr;
  for (size_t c = 0; c < document.colour.size(); ++c) {
    // A one-plane document is named Gray, and planes beyond the fourth are still named Black;
    // channel types count up from kPIChannelRed.
    const std::string name = document.colour.size() == 1 ? "Gray" : kNames[std::min<size_t>(c, 3)];
    previous = describe(&document.colour[c], name, static_cast<int16_t>(kPIChannelRed + c), previous);
    // The composite list starts at the first colour channel; transparency, layer mask and
    // selection are single descriptions outside it.
    if (c == 0) documentInfo.targetCompositeChannels = previous;
  }
  if (document.transparency)
    documentInfo.targetTransparency =
        describe(&*document.transparency, "Transparency", kPIChannelTransparency, nullptr);
  if (document.layerMask)
    documentInfo.targetLayerMask = describe(&*document.layerMask, "Layer Mask", kPIChannelLayerMask, nullptr);
  if (document.selection) {
    documentInfo.selection = describe(&*document.selection, "Selection", kPIChannelSelection, nullptr);
    // The selection's bounds are the box around its selected pixels, not the whole plane.
    documentInfo.selection->bounds = selectedBounds(*document.selection);
  }
  if (!document.iccProfile.empty()) {
    documentInfo.iccProfileData = document.iccProfile.data();
    documentInfo.iccProfileSize = static_cast<uint32_t>(document.iccProfile.size());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 4. Host
// ---------------------------------------------------------------------------------------------

Host::Host(const std::string& modulePath) {
  // Kept in memory after dlclose, as editors keep their plug-ins: the window shell inside it
  // loads the GL driver, which does not survive being unloaded with its allocations live.
  module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // dlerror gives the reason dlopen failed; entry_ is left unset.
  if (!module_) {
    error_ = dlerror();
    return;
  }
  // The plug-in's single entry point; every selector goes through it.
  entry_ = reinterpret_cast<PIPluginMain>(dlsym(module_, "PluginMain"));
  if (!entry_) error_ = "the module exports no PluginMain";
}

Host::~Host() {
  // With RTLD_NODELETE the module stays mapped after this close.
  if (module_) dlclose(module_);
}

// Looks up any other exported name, or returns null when no module is loaded.
void* Host::symbol(const char* name) const { return module_ ? dlsym(module_, name) : nullptr; }

RunOutcome Host::run(Document& document, const HostOptions& options, bool dialog, const Action* action) {
  std::vector<int> selectors;
  // The Parameters selector, which shows the dialog, is sent only with `dialog`; Prepare, Start
  // and Finish are then queued in that order.
  if (dialog) selectors.push_back(kPISelectorParameters);
  selectors.insert(selectors.end(), {kPISelectorPrepare, kPISelectorStart, kPISelectorFinish});
  return drive(selectors, document, options, action, dialog ? kPIPlayDisplay : kPIPlayDontDisplay);
}

RunOutcome Host::callSelector(int selector, Document& document, const HostOptions& options, const Action* action) {
  // Sends one selector on its own, without display.
  return drive({selector}, document, options, action, kPIPlayDontDisplay);
}

RunOutcome Host::drive(const std::vector<int>& selectors, Document& document, const HostOptions& options,
                       const Action* action, int16_t playInfo) {
  Session state;
  state.document = &document;
  state.options = options;
  // `session` must be set before the descriptor below is built, because actionToHandle registers
  // its handle in the session.
  session = &state;

  PIDescriptorParameters descriptor{kPIDescriptorParametersVersion,
                                    playInfo,
                                    kPIRecordDialogOptional,
                                    action ? actionToHandle(*action) : nullptr,
                                    &writeProcs,
                                    &readProcs};
  // handleProcs is global, so its version is overwritten from the options on each run.
  handleProcs.version = options.handleProcsVersion;
  if (options.channelDescriptions) describeDocument(document);

  filterRecord = PIFilterRecord{};
  filterRecord.hostSignature = options.signature;
  // Each optional set of procedures is handed over only when its option is on; otherwise the
  // record holds a null pointer.
  filterRecord.handleProcs = options.handleProcs ? &handleProcs : nullptr;
  filterRecord.descriptorParameters = options.descriptorProcs ? &descriptor : nullptr;
  filterRecord.documentInfo = options.channelDescriptions ? &documentInfo : nullptr;
  filterRecord.basicSuite = &basicSuite;
  filterRecord.abortProc = aborted;
  filterRecord.progressProc = progress;
  filterRecord.imageMode = static_cast<int16_t>(document.mode);
  filterRecord.depth = static_cast<int16_t>(document.depth);
  // The plane count is the colour planes plus the transparency plane, matching classicPlane's
  // numbering.
  filterRecord.planes = static_cast<int16_t>(document.colour.size() + (document.transparency ? 1 : 0));
  // The classic rectangle is 16-bit, so sizes above 32767 are clamped to that limit.
  filterRecord.filterRect = PIRect16{0, 0, static_cast<int16_t>(std::min(document.height, 32767)),
                                     static_cast<int16_t>(std::min(document.width, 32767))};
  filterRecord.haveMask = document.selection ? 1 : 0;
  filterRecord.advanceState = advanceState;
  if (!options.parameterBlock.empty()) {
    // A parameter block from the options is preloaded as the plug-in's parameters handle.
    filterRecord.parameters = newHandle(static_cast<int32_t>(options.parameterBlock.size()));
    std::memcpy(lockHandle(filterRecord.parameters, 0), options.parameterBlock.data(), options.parameterBlock.size());
  }

  intptr_t data = 0;
  int16_t result = 0;
  RunOutcome& outcome = state.outcome;
  for (int selector : selectors) {
    outcome.selectors.push_back(selector);
    outcome.lastSelector = selector;
    // `data` and `result` persist across selectors, so a value the plug-in puts in its data slot
    // during one selector is seen in the next.
    entry_(static_cast<int16_t>(selector), &filterRecord, &data, &result);
    // The classic output of the last advanceState is written back only here.
    if (selector == kPISelectorStart) commitPendingOutput();
    // The first selector that reports an error ends the sequence, and its result is the one
    // reported.
    if (result != kPINoErr) break;
  }
  outcome.result = result;
  // The recorded action is whatever the descriptor handle holds after the last selector; if the
  // plug-in left it unchanged, this is the replayed action, or nothing.
  outcome.recorded = actionFromHandle(descriptor.descriptor);

  parameterBlock_.clear();
  if (filterRecord.parameters) {
    const auto& bytes = static_cast<HostHandle*>(filterRecord.parameters)->bytes;
    // The final parameter bytes are kept in parameterBlock_ after the handle is disposed.
    parameterBlock_.assign(bytes.begin(), bytes.end());
    disposeHandle(filterRecord.parameters);
  }
  disposeHandle(descriptor.descriptor);
  // The plug-in's globals live in the host's data slot; a real editor keeps them until it
  // unloads the plug-in, this host ends them with the run.
  std::free(reinterpret_cast<void*>(data));
  // Counted after the parameter and descriptor handles are disposed, so these counts show only
  // what the plug-in left allocated; all of it is then freed.
  outcome.liveBuffers = state.buffers.size();
  outcome.liveHandles = state.handles.size();
  for (void* buffer : state.buffers) std::free(buffer);
  for (HostHandle* handle : state.handles) delete handle;
  // Clearing the pointer keeps later host procedure calls from reaching the Session, which goes
  // out of scope on return.
  session = nullptr;
  return outcome;
}

}  // namespace testhost
