// Portrait scale: the face-size estimate of the regression network and the factor by which
// each tile is reduced before the segmentation network sees it.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "network_scale.h"
#include "parallel_for.h"
#include "photo_engine.h"
#include "settings.h"

namespace {

constexpr int kThumbnailSide = 256;

// Source range [begin, end) of thumbnail cell `index` along an axis of `size` pixels. Axes
// shorter than the thumbnail leave some cells without a pixel of their own; those repeat the
// nearest pixel, so every cell averages at least one.
struct Span {
  int begin, end;
};
Span thumbnailSpan(int size, int index, int previousEnd) {
  int end = std::min(size, (size - 1) * (index + 1) / (kThumbnailSide - 1));
  end = std::max(end, 1);
  int begin = previousEnd;
  if (end >= size && previousEnd >= size - 1) begin = size - 1;
  if (begin >= end) begin = std::min(begin, size - 1), end = begin + 1;
  return {begin, end};
}

// Area average of the W × H × 3 source into 256 × 256 × 3; thumbnail rows on every core.
void areaAverage(const image_template<float>& source, float* thumbnail) {
  // Each span starts where the one before ended, so the spans are found first, in order.
  Span rowSpans[kThumbnailSide], columnSpans[kThumbnailSide];
  for (int i = 0, rowEnd = 0, columnEnd = 0; i < kThumbnailSide; ++i) {
    rowSpans[i] = thumbnailSpan(source.height, i, rowEnd);
    columnSpans[i] = thumbnailSpan(source.width, i, columnEnd);
    rowEnd = rowSpans[i].end;
    columnEnd = columnSpans[i].end;
  }
  parallelFor(kThumbnailSide, [&](int firstRow, int endRow) {
    for (int g = firstRow; g < endRow; ++g) {
      const Span rows = rowSpans[g];
      for (int h = 0; h < kThumbnailSide; ++h) {
        const Span columns = columnSpans[h];
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int y = rows.begin; y < rows.end; ++y)
          for (int x = columns.begin; x < columns.end; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += source.data[(static_cast<size_t>(y) * source.width + x) * 3 + c];
        const float count = static_cast<float>((columns.end - columns.begin) * (rows.end - rows.begin));
        for (int c = 0; c < 3; ++c) thumbnail[(g * kThumbnailSide + h) * 3 + c] = sum[c] / count;
      }
    }
  });
}

}  // namespace

float PhotoEngine::FaceSizePredict() {
  if (modelNames.size() < 2 || modelNames[1].empty()) return 0.0f;
  try {
    const std::string enabledText = getFromReg(settingsGroup, "faceSize", "1");
    const bool enabled = enabledText.empty() || enabledText[0] == '1';
    if (estimateMade) return enabled ? -1.0f : 0.0f;
    // Loaded before the networks (or without them): nothing to estimate with.
    if (wrappers.size() < 2 || !imageHandler.image.data) return -1.0f;

    std::unique_ptr<float[]> thumbnail(new (std::nothrow) float[kThumbnailSide * kThumbnailSide * 3]);
    if (!thumbnail) return -1.0f;
    areaAverage(imageHandler.image, thumbnail.get());
    AILayers& network = *wrappers[1];
    const float* result = network.predictFloat(thumbnail.get(), kThumbnailSide, kThumbnailSide, 3, false, true);
    thumbnail.reset();

    const std::string networkText = network.getErrorText(2048);
    errorText = networkText;
    if (!result || !networkText.empty()) {
      errorText = "Failed to process image for face size\n" + networkText + "\n";
      const int32_t code = windowResult;
      if (code != kWindowCancelled && code != kWindowRestarting) {
        errorFlag = true;
        RecordFailure(ProblemCode::kNetwork, "", errorText);
      }
      return -1.0f;
    }
    estimateMade = true;
    return enabled ? result[0] : 0.0f;
  } catch (...) {
    windowResult = kWindowFailed;
    RecordFailure(ProblemCode::kNetwork, "Failed to process image for face size", currentExceptionText());
    return -1.0f;
  }
}

void PhotoEngine::WarmUpNetwork(size_t index, int side) {
  if (wrappers.size() <= index || !wrappers[index]) return;
  const std::vector<float> blank(static_cast<size_t>(side) * side * 3, 0.0f);
  wrappers[index]->predictFloat(blank.data(), side, side, 3, false, true);
  wrappers[index]->getErrorText(0);  // dropped: a real run reports it again
}

void PhotoEngine::WarmUpNetworks() { WarmUpNetwork(1, kThumbnailSide); }

int PhotoEngine::CalcNetDownscaleK(int base) {
  return NetDownscaleKFor(base, imageHandler.image.width, imageHandler.image.height);
}

int PhotoEngine::NetDownscaleKFor(int base, int width, int height) const {
  const float estimate = faceSizeEstimate;
  int portraitClass = 1;
  if (estimate > kCloseUpAbove)
    portraitClass = 1;
  else if (static_cast<double>(estimate) > kHalfLengthAbove)
    portraitClass = 2;
  else if (static_cast<double>(estimate) > kFullLengthAbove)
    portraitClass = 3;
  if (*portraitChoicePtr != 0) portraitClass = *portraitChoicePtr;
  if (portraitClass < 1 || portraitClass > 3) return 1;

  const int divisorPixels = portraitClass * kPixelsPerClass * base;
  const int averageSide = (width + height) / 2;
  const float quotient = static_cast<float>(averageSide) / (static_cast<float>(divisorPixels) / scaleFactor);
  const int factor = std::min(static_cast<int>(quotient), kLargestFactor);
  return factor < 2 ? 1 : factor;
}

void PhotoEngine::ReadScaleFactor() {
  const int stored = getFromRegInt(settingsGroup, "scaleFactor", 100);
  scaleFactor = static_cast<float>(stored < 6 ? 5 : std::min(stored, 400));
}
