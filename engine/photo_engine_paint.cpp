// Hand corrections of the painted mask: the soft round brush and eraser, fill, clear, invert.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "photo_engine.h"

int pDistance(int x, int y, int x1, int y1, int x2, int y2) {
  const int dx = x2 - x1, dy = y2 - y1;
  const int length = dx * dx + dy * dy;
  int nx = x1, ny = y1;
  if (length != 0) {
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
  if (static_cast<float>(x) == last[0] && static_cast<float>(y) == last[1]) return;
  const int width = imageHandler.image.width, height = imageHandler.image.height;
  const float r = static_cast<float>(brushSize);
  const int x2 = continuing ? static_cast<int>(last[0]) : x;
  const int y2 = continuing ? static_cast<int>(last[1]) : y;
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
      const int v = static_cast<int>(255.0f - static_cast<float>(static_cast<int>(std::sqrt(d2)) * 255) / r);
      if (v <= 0) continue;
      const int amount = std::min(2 * v, 255);
      line[c] = static_cast<uint8_t>(erase ? std::max(line[c] - amount, 0) : std::min(line[c] + amount, 255));
    }
  }
  last[0] = static_cast<float>(x);
  last[1] = static_cast<float>(y);
  handEdited = true;
  UpdateImage(true, nullptr, false);
}

void PhotoEngine::FillMask(uint8_t value) {
  if (!userMask) return;
  std::memset(userMask.get(), value, static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height);
}

void PhotoEngine::InvertMask() {
  if (!userMask) return;
  const size_t pixels = static_cast<size_t>(imageHandler.image.width) * imageHandler.image.height;
  for (size_t p = 0; p < pixels; ++p) userMask[p] = static_cast<uint8_t>(255 - userMask[p]);
}
