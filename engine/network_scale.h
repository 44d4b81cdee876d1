// The numbers of the rule that sizes the skin network's input. A photo is cut into tiles of
// kTileSize·k pixels whose cores lie kTileStride·k apart, each reduced by the factor
//   k = floor(((W + H) / 2) / (portraitClass · kPixelsPerClass · scaleBase / scaleFactor)),
// at most kLargestFactor and 1 when below 2. The face-size estimate picks the class: above
// kCloseUpAbove close-up (1), above kHalfLengthAbove half-length (2), above kFullLengthAbove
// full-length (3). The training tools read this file (tools/train/product.py) so that they
// cut their windows by the same rule: one constant to a line, a plain number each.
#pragma once

constexpr int kTileSize = 1088;
constexpr int kTileStride = 448;
constexpr int kSkinScaleBase = 35;
constexpr int kPixelsPerClass = 1000;
constexpr int kLargestFactor = 25;
constexpr float kCloseUpAbove = 0.25f;
constexpr double kHalfLengthAbove = 0.14;
constexpr double kFullLengthAbove = 0.001;
