// Hand corrections of the painted mask: the soft brush, its capsule strokes, fill, clear, invert.
#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "photo_creator.h"

using namespace engine_test;

namespace {

constexpr int kSide = 41;

struct Canvas {
  explicit Canvas(uint8_t fill) : engine(true) {
    EXPECT_TRUE(engine.LoadTexture(newConstantImage(kSide, kSide, 0.5f, 0.5f, 0.5f), kSide, kSide, 3));
    engine.FillMask(fill);
  }
  uint8_t at(int x, int y) const { return engine.userMask[y * kSide + x]; }
  PhotoCreator engine;
};

TEST(Painting, SquaredSegmentDistance) {
  struct Case {
    int x, y, x1, y1, x2, y2, expected;
  };
  for (const Case& c : {Case{3, 4, 0, 0, 0, 0, 25}, Case{5, 3, 0, 0, 10, 0, 9}, Case{-2, 1, 0, 0, 10, 0, 5},
                        Case{13, 4, 0, 0, 10, 0, 25}, Case{2, 2, 0, 0, 4, 4, 0}}) {
    EXPECT_EQ(pDistance(c.x, c.y, c.x1, c.y1, c.x2, c.y2), c.expected)
        << c.x << "," << c.y << " to " << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2;
  }
}

TEST(Painting, ADotOfSizeTenHasASoftEdge) {
  struct Case {
    int distance, raised;
  };
  for (bool erase : {false, true}) {
    Canvas canvas(erase ? 255 : 0);
    canvas.engine.brushSize = 10;
    canvas.engine.PaintStroke(20, 20, false, erase);
    for (const Case& c : {Case{0, 255}, Case{4, 255}, Case{5, 254}, Case{8, 102}, Case{9, 50}, Case{10, 0}, Case{12, 0}}) {
      SCOPED_TRACE(std::to_string(c.distance) + (erase ? " erase" : " paint"));
      EXPECT_EQ(canvas.at(20 + c.distance, 20), erase ? 255 - c.raised : c.raised);
    }
    EXPECT_TRUE(canvas.engine.handEdited);
  }
}

TEST(Painting, AStrokeIsACapsuleWithoutGapsAndAStillMouseChangesNothing) {
  Canvas canvas(0);
  canvas.engine.brushSize = 3;
  canvas.engine.PaintStroke(2, 20, false, false);
  canvas.engine.PaintStroke(38, 20, true, false);  // one fast move across the canvas
  for (int x = 2; x <= 38; ++x) EXPECT_EQ(canvas.at(x, 20), 255) << x;
  EXPECT_EQ(canvas.at(20, 24), 0);
  canvas.engine.FillMask(0);
  canvas.engine.PaintStroke(38, 20, true, false);  // same point as the stroke's end
  EXPECT_EQ(canvas.at(38, 20), 0);
}

TEST(Painting, StrokesAtTheBorderStayInsideTheMask) {
  Canvas canvas(255);
  canvas.engine.brushSize = 100;
  canvas.engine.PaintStroke(0, 0, false, true);
  canvas.engine.PaintStroke(kSide - 1, kSide - 1, true, true);
  EXPECT_EQ(canvas.at(kSide / 2, kSide / 2), 0);
}

TEST(Painting, FillClearAndInvert) {
  Canvas canvas(0);
  canvas.engine.PaintStroke(10, 10, false, false);
  std::vector<uint8_t> painted(canvas.engine.userMask.get(), canvas.engine.userMask.get() + kSide * kSide);
  canvas.engine.InvertMask();
  EXPECT_EQ(canvas.at(10, 10), 0);
  EXPECT_EQ(canvas.at(40, 40), 255);
  canvas.engine.InvertMask();
  EXPECT_TRUE(std::equal(painted.begin(), painted.end(), canvas.engine.userMask.get()));
  canvas.engine.FillMask(255);
  EXPECT_EQ(canvas.at(0, 40), 255);
}

}  // namespace
