// Hand corrections of the painted mask: the soft round brush and eraser, fill, clear, invert,
// and their undo history.
//
// Sections:
//   1. pDistance, the stroke rasteriser
//   2. Fill, clear, invert
//   3. Undo and redo
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "photo_engine.h"

// ---------------------------------------------------------------------------------------------
// 1. pDistance, the stroke rasteriser
// ---------------------------------------------------------------------------------------------

int pDistance(int x, int y, int x1, int y1, int x2, int y2) {
  // Gives the squared distance from (x, y) to the segment from (x1, y1) to (x2, y2), all in
  // integers; for example the point (5, 5) and the segment (0, 0)–(10, 0) give dx 10, length 100,
  // t 128, nearest point (5, 0) and a result of 25.
  const int dx = x2 - x1, dy = y2 - y1;
  const int length = dx * dx + dy * dy;
  int nx = x1, ny = y1;
  // A zero-length segment, and any t below 0, leave the nearest point at (x1, y1).
  if (length != 0) {
    // t is the point's projection onto the segment in 256ths of its length; above 256 the nearest
    // point is the far end (x2, y2).
    const int t = ((x - x1) * dx + (y - y1) * dy) * 256 / length;
    if (t > 256) {
      nx = x2, ny = y2;
    } else if (t >= 0) {
      nx = x1 + dx * t / 256;
      ny = y1 + dy * t / 256;
    }
  }
  return (x - nx) * (x - nx) + (y - ny) * (y - ny);
}

void PhotoEngine::PaintStroke(int x, int y, bool continuing, bool erase) {
  if (!userMask) return;
  float* last = erase ? lastEraserPoint : lastBrushPoint;
  // A repeat of this tool's last point would paint nothing new, so the call returns before opening
  // a stroke or redrawing.
  if (static_cast<float>(x) == last[0] && static_cast<float>(y) == last[1]) return;
  // A fresh press, or a drag with no stroke open, snapshots the mask first; BeginMaskStroke also
  // closes any open stroke into an edit of its own.
  if (!continuing || !strokeOpen) BeginMaskStroke();
  const int width = imageHandler.image.width, height = imageHandler.image.height;
  const float r = static_cast<float>(brushSize);
  // A continuing drag paints the whole segment from the tool's last point to the new one, so fast
  // moves leave no gaps; a fresh press paints a single dot.
  const int x2 = continuing ? static_cast<int>(last[0]) : x;
  const int y2 = continuing ? static_cast<int>(last[1]) : y;
  // Only the segment's bounding box widened by the brush radius and clamped to the image is
  // visited.
  const int rowBegin = std::clamp(static_cast<int>(std::min(y, y2) - r), 0, height - 1);
  const int rowEnd = std::clamp(static_cast<int>(std::max(y, y2) + r), 0, height - 1);
  const int columnBegin = std::clamp(static_cast<int>(std::min(x, x2) - r), 0, width - 1);
  const int columnEnd = std::clamp(static_cast<int>(std::max(x, x2) + r), 0, width - 1);
  const int limit = static_cast<int>(r * r);
  for (int row = rowBegin; row <= rowEnd; ++row) {
    uint8_t* line = userMask.get() + static_cast<size_t>(row) * width;
    for (int c = columnBegin; c <= columnEnd; ++c) {
      const int d2 = pDistance(c, row, x, y, x2, y2);
      if (d2 > limit) continue;
      // Strength falls linearly from 255 at the centre to 0 at the radius; with r = 10 and d2 =
      // 25, sqrt gives 5, v is 127 and amount 254, while from about half the radius inward the
      // doubled amount reaches the full 255.
      const int v = static_cast<int>(255.0f - static_cast<float>(static_cast<int>(std::sqrt(d2)) * 255) / r);
      if (v <= 0) continue;
      const int amount = std::min(2 * v, 255);
      // Brush adds and eraser subtracts, both saturating within 0..255, so passes over the same
      // pixel build up.
      line[c] = static_cast<uint8_t>(erase ? std::max(line[c] - amount, 0) : std::min(line[c] + amount, 255));
    }
  }
  // With no snapshot there is no stroke to record, so the box is not tracked.
  if (strokeOpen) {
    strokeBox[0] = std::min(strokeBox[0], columnBegin), strokeBox[1] = std::min(strokeBox[1], rowBegin);
    strokeBox[2] = std::max(strokeBox[2], columnEnd), strokeBox[3] = std::max(strokeBox[3], rowEnd);
  }
  last[0] = static_cast<float>(x);
  last[1] = static_cast<float>(y);
  handEdited = true;
  UpdateImage(true, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// 2. Fill, clear, invert
// ---------------------------------------------------------------------------------------------

void PhotoEngine::FillMask(uint8_t value) {
  if (!userMask) return;
  EndMaskStroke();
  const int width = imageHandler.image.width, height = imageHandler.image.height;
  // The whole mask is saved before the fill so that undo can restore it.
  PushMaskEdit(MaskRectangle(userMask.get(), 0, 0, width, height));
  std::memset(userMask.get(), value, static_cast<size_t>(width) * height);
}

void PhotoEngine::InvertMask() {
  if (!userMask) return;
  EndMaskStroke();
  MaskEdit edit;
  // An inversion stores no bytes: inverting again undoes it.
  edit.inversion = true;
  PushMaskEdit(std::move(edit));
  InvertMaskBytes();
}

void PhotoEngine::InvertMaskBytes() {
  const size_t pixels = static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height;
  for (size_t p = 0; p < pixels; ++p) userMask[p] = static_cast<uint8_t>(255 - userMask[p]);
}

// ---------------------------------------------------------------------------------------------
// 3. Undo and redo
// ---------------------------------------------------------------------------------------------

// The snapshot is taken whole, once per stroke, so that painting itself stays a plain pass
// over the brush's box; the edit keeps only the box the stroke touched.
void PhotoEngine::BeginMaskStroke() {
  EndMaskStroke();
  const size_t pixels = static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height;
  // The snapshot buffer is reused while the image keeps its pixel count; a failed allocation
  // records 0 pixels, so the next stroke tries again.
  if (strokeBeforePixels != pixels) {
    strokeBefore.reset(new (std::nothrow) uint8_t[pixels]);
    strokeBeforePixels = strokeBefore ? pixels : 0;
  }
  if (!strokeBefore) return;  // without the memory the stroke paints but cannot be undone
  std::memcpy(strokeBefore.get(), userMask.get(), pixels);
  strokeOpen = true;
  // The box starts empty (minimum at INT_MAX, maximum at -1) so that each paint call can only grow
  // it.
  strokeBox[0] = strokeBox[1] = std::numeric_limits<int>::max();
  strokeBox[2] = strokeBox[3] = -1;
}

void PhotoEngine::EndMaskStroke() {
  if (!strokeOpen) return;
  strokeOpen = false;
  // A box still at its start values was never grown by a paint call, so no edit is pushed.
  if (strokeBox[2] < strokeBox[0] || strokeBox[3] < strokeBox[1]) return;
  // The edit keeps the snapshot's bytes of the inclusive box, so its size is right minus left plus
  // one.
  PushMaskEdit(MaskRectangle(strokeBefore.get(), strokeBox[0], strokeBox[1], strokeBox[2] - strokeBox[0] + 1,
                             strokeBox[3] - strokeBox[1] + 1));
}

// The rectangle's bytes of a full-size mask (the painted mask, or the stroke's snapshot of it).
PhotoEngine::MaskEdit PhotoEngine::MaskRectangle(const uint8_t* mask, int x, int y, int width, int height) const {
  MaskEdit edit;
  edit.x = x, edit.y = y, edit.width = width, edit.height = height;
  // The bytes are packed row after row at the rectangle's width and read with the full image width
  // as stride.
  edit.other.resize(static_cast<size_t>(width) * height);
  const int stride = imageHandler.image.width;
  for (int row = 0; row < height; ++row)
    std::memcpy(edit.other.data() + static_cast<size_t>(row) * width, mask + static_cast<size_t>(y + row) * stride + x,
                width);
  return edit;
}

// A new edit ends the redo branch; the oldest edits go when the history outgrows its limit.
void PhotoEngine::PushMaskEdit(MaskEdit edit) {
  maskRedo.clear();
  maskUndo.push_back(std::move(edit));
  size_t bytes = 0;
  for (const MaskEdit& kept : maskUndo) bytes += kept.other.size();
  size_t drop = 0;
  while (drop + 1 < maskUndo.size() && bytes > maskHistoryLimit) bytes -= maskUndo[drop++].other.size();
  maskUndo.erase(maskUndo.begin(), maskUndo.begin() + static_cast<long>(drop));
}

void PhotoEngine::SwapMaskEdit(MaskEdit& edit) {
  handEdited = true;
  if (edit.inversion) {
    InvertMaskBytes();
    return;
  }
  const int stride = imageHandler.image.width;
  // Swapping leaves the edit holding the bytes it replaced, so the same edit moved to the other
  // list takes the step back again.
  for (int row = 0; row < edit.height; ++row)
    std::swap_ranges(edit.other.begin() + static_cast<long>(row) * edit.width,
                     edit.other.begin() + static_cast<long>(row + 1) * edit.width,
                     userMask.get() + static_cast<size_t>(edit.y + row) * stride + edit.x);
}

// Undo and redo are the same swap, moving the edit from one list to the other.
bool PhotoEngine::StepMaskEdit(std::vector<MaskEdit>& from, std::vector<MaskEdit>& to) {
  // A stroke still open is closed first, so an undo straight after painting takes back that
  // stroke.
  EndMaskStroke();
  if (from.empty() || !userMask) return false;
  MaskEdit edit = std::move(from.back());
  from.pop_back();
  SwapMaskEdit(edit);
  to.push_back(std::move(edit));
  return true;
}

bool PhotoEngine::UndoMaskEdit() { return StepMaskEdit(maskUndo, maskRedo); }
bool PhotoEngine::RedoMaskEdit() { return StepMaskEdit(maskRedo, maskUndo); }

void PhotoEngine::ClearMaskHistory() {
  maskUndo.clear();
  maskRedo.clear();
  // An open stroke is closed without being recorded, and the freed snapshot's size of 0 makes the
  // next stroke allocate again.
  strokeOpen = false;
  strokeBefore.reset();
  strokeBeforePixels = 0;
}
