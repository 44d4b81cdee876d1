// Hand corrections of the painted mask: the soft brush, its capsule strokes, fill, clear, invert,
// and the undo history over them.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine_fixtures.h"
#include "photo_creator.h"

using namespace engine_test;

namespace {

// The side is odd, so pixel 20 is the exact centre, and a dot there with radius 10, probed up to
// 12 pixels to the right, stays well inside the 41 columns.
constexpr int kSide = 41;

// Each test gets its own engine with a uniform mid-grey 3-channel photo of kSide × kSide and a
// mask filled with one value, so the tests start from a known mask that is either all 0 or all
// 255.
struct Canvas {
  explicit Canvas(uint8_t fill) : engine(true) {
    EXPECT_TRUE(engine.LoadTexture(newConstantImage(kSide, kSide, 0.5f, 0.5f, 0.5f), kSide, kSide, 3));
    engine.FillMask(fill);
  }
  // The mask is stored row by row with kSide bytes per row; for example, (24, 20) reads index 20 *
  // 41 + 24 = 844.
  uint8_t at(int x, int y) const { return engine.userMask[y * kSide + x]; }
  PhotoCreator engine;
};

// pDistance gives the squared distance from a point to the nearest point of a segment. The five
// cases trace its branches. A zero-length segment gives 3² + 4² = 25. A point above the segment
// gives its height, 3² = 9. A point before the start measures to (0, 0): 2² + 1² = 5. A point past
// the end measures to (10, 0): 3² + 4² = 25. A point on the diagonal gives 0.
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

// With brush size 10, a dot is fully opaque out to distance 4, then falls off (254, 102, 50) to
// nothing at 10 and beyond. Erasing on a full mask lowers each pixel by exactly the amount
// painting raises it on an empty one.
TEST(Painting, ADotOfSizeTenHasASoftEdge) {
  struct Case {
    int distance, raised;
  };
  for (bool erase : {false, true}) {
    Canvas canvas(erase ? 255 : 0);
    canvas.engine.brushSize = 10;
    // The third argument false starts a new stroke, so this single call paints a dot at its point.
    canvas.engine.PaintStroke(20, 20, false, erase);
    for (const Case& c :
         {Case{0, 255}, Case{4, 255}, Case{5, 254}, Case{8, 102}, Case{9, 50}, Case{10, 0}, Case{12, 0}}) {
      SCOPED_TRACE(std::to_string(c.distance) + (erase ? " erase" : " paint"));
      EXPECT_EQ(canvas.at(20 + c.distance, 20), erase ? 255 - c.raised : c.raised);
    }
    // Any brush use marks the mask as edited by hand, in both modes.
    EXPECT_TRUE(canvas.engine.handEdited);
  }
}

TEST(Painting, AStrokeIsACapsuleWithoutGapsAndAStillMouseChangesNothing) {
  Canvas canvas(0);
  canvas.engine.brushSize = 3;
  canvas.engine.PaintStroke(2, 20, false, false);
  // Passing true joins this point to the previous one (2, 20). Every pixel along the 36-pixel jump
  // must be full, not only the two ends. With brush size 3, the point 4 pixels off the line stays
  // 0.
  canvas.engine.PaintStroke(38, 20, true, false);  // one fast move across the canvas
  for (int x = 2; x <= 38; ++x) EXPECT_EQ(canvas.at(x, 20), 255) << x;
  EXPECT_EQ(canvas.at(20, 24), 0);
  // FillMask clears the pixels but the stroke still continues from (38, 20). A continuation to
  // that same point is a zero-length move and must paint nothing.
  canvas.engine.FillMask(0);
  canvas.engine.PaintStroke(38, 20, true, false);  // same point as the stroke's end
  EXPECT_EQ(canvas.at(38, 20), 0);
}

TEST(Painting, StrokesAtTheBorderStayInsideTheMask) {
  Canvas canvas(255);
  canvas.engine.brushSize = 100;
  // A brush of 100 is wider than the whole canvas. Erasing from one corner to the opposite one
  // must clip its writes to the 41 × 41 mask, and the centre ends up erased.
  canvas.engine.PaintStroke(0, 0, false, true);
  canvas.engine.PaintStroke(kSide - 1, kSide - 1, true, true);
  EXPECT_EQ(canvas.at(kSide / 2, kSide / 2), 0);
}

TEST(Painting, FillClearAndInvert) {
  Canvas canvas(0);
  canvas.engine.PaintStroke(10, 10, false, false);
  // The painted mask is kept so the test can check that two inversions give back every byte, not
  // just the probed pixels.
  std::vector<uint8_t> painted(canvas.engine.userMask.get(), canvas.engine.userMask.get() + kSide * kSide);
  canvas.engine.InvertMask();
  EXPECT_EQ(canvas.at(10, 10), 0);
  // (40, 40) lies far from the dot at (10, 10), so it was 0 before the inversion and 255 after it.
  EXPECT_EQ(canvas.at(40, 40), 255);
  canvas.engine.InvertMask();
  EXPECT_TRUE(std::equal(painted.begin(), painted.end(), canvas.engine.userMask.get()));
  canvas.engine.FillMask(255);
  EXPECT_EQ(canvas.at(0, 40), 255);
}

// --- Undo and redo --------------------------------------------------------------------------------

using Mask = std::vector<uint8_t>;
// Copies all kSide * kSide mask bytes so that states can be compared later, after the mask has
// changed.
Mask Snapshot(const Canvas& canvas) {
  return Mask(canvas.engine.userMask.get(), canvas.engine.userMask.get() + kSide * kSide);
}

// Every edit the tools make, each undone to the exact bytes before it and redone to the exact
// bytes after it, in any mix; a drag of several segments is one edit until it ends.
TEST(MaskHistory, UndoAndRedoStepThroughEveryKindOfEdit) {
  using Edit = std::function<void(PhotoEngine&)>;
  // The edits cover every tool. The border erase has no EndMaskStroke, and the final stroke is
  // left open too. The edit that follows each of them must close it, so that each entry still
  // undoes as exactly one step.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"dot",
       [](PhotoEngine& e) {
         e.PaintStroke(10, 10, false, false);
         e.EndMaskStroke();
       }},
      {"drag",
       [](PhotoEngine& e) {
         e.PaintStroke(2, 30, false, false);
         e.PaintStroke(20, 34, true, false);
         e.PaintStroke(39, 25, true, false);
         e.EndMaskStroke();
       }},
      {"erase at the border",
       [](PhotoEngine& e) {
         e.PaintStroke(0, 0, false, true);
         e.PaintStroke(40, 3, true, true);
       }},
      {"invert", [](PhotoEngine& e) { e.InvertMask(); }},
      {"fill", [](PhotoEngine& e) { e.FillMask(255); }},
      {"stroke that the next edit ends", [](PhotoEngine& e) { e.PaintStroke(20, 20, false, true); }},
      {"clear", [](PhotoEngine& e) { e.FillMask(0); }},
      {"brush after clear", [](PhotoEngine& e) { e.PaintStroke(30, 12, false, false); }},
  };
  Canvas canvas(0);
  // Without this, the fill done by the Canvas constructor would be an undo step, and the final
  // undo after the loop would succeed instead of failing.
  canvas.engine.ClearMaskHistory();  // the canvas's own fill
  canvas.engine.brushSize = 6;
  // states[i] is the mask after the first i edits, so states[0] is the cleared start.
  std::vector<Mask> states = {Snapshot(canvas)};
  for (const auto& [name, edit] : edits) {
    edit(canvas.engine);
    states.push_back(Snapshot(canvas));
  }
  // Undoing from the newest edit must reach states[i - 1] at each step, all the way back to
  // states[0].
  for (size_t i = edits.size(); i > 0; --i) {
    SCOPED_TRACE(std::string("undo ") + edits[i - 1].first);
    ASSERT_TRUE(canvas.engine.UndoMaskEdit());
    EXPECT_EQ(Snapshot(canvas), states[i - 1]);
  }
  EXPECT_FALSE(canvas.engine.UndoMaskEdit()) << "nothing before the first edit";
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(std::string("redo ") + edits[i].first);
    ASSERT_TRUE(canvas.engine.RedoMaskEdit());
    EXPECT_EQ(Snapshot(canvas), states[i + 1]);
  }
  EXPECT_FALSE(canvas.engine.RedoMaskEdit());

  // A new edit after undoing ends the redo branch.
  ASSERT_TRUE(canvas.engine.UndoMaskEdit());
  ASSERT_TRUE(canvas.engine.UndoMaskEdit());
  canvas.engine.InvertMask();
  EXPECT_FALSE(canvas.engine.CanRedoMaskEdit());
  ASSERT_TRUE(canvas.engine.UndoMaskEdit());
  EXPECT_EQ(Snapshot(canvas), states[edits.size() - 2]);
}

TEST(MaskHistory, KeepsTheNewestEditsWithinItsLimitAndBelongsToThePhoto) {
  Canvas canvas(0);
  // The limit allows two full copies of the mask. After four fills only the last two stay
  // undoable: 40 undoes to 30, then 30 undoes to 20.
  canvas.engine.maskHistoryLimit = 2 * kSide * kSide;  // two whole-mask edits
  for (uint8_t value : {10, 20, 30, 40}) canvas.engine.FillMask(value);
  ASSERT_TRUE(canvas.engine.UndoMaskEdit());
  ASSERT_TRUE(canvas.engine.UndoMaskEdit());
  EXPECT_EQ(canvas.at(5, 5), 20);
  EXPECT_FALSE(canvas.engine.UndoMaskEdit()) << "the oldest edits were dropped";

  // Another photo starts with no history.
  canvas.engine.PaintStroke(5, 5, false, false);
  // Clearing the image and loading another one drops the history. The stroke just made is not
  // undoable, and the freshly loaded mask reads 255 at (5, 5).
  canvas.engine.ClearImageData();
  ASSERT_TRUE(canvas.engine.LoadTexture(newConstantImage(kSide, kSide, 0.5f, 0.5f, 0.5f), kSide, kSide, 3));
  EXPECT_FALSE(canvas.engine.CanUndoMaskEdit());
  EXPECT_FALSE(canvas.engine.UndoMaskEdit());
  EXPECT_EQ(canvas.at(5, 5), 255);
}

}  // namespace
