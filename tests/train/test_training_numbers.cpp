// The training tools' copy of the tiling rule (tools/train/product.py, read from the engine's
// network_scale.h) gives the engine's own reduction factor on a grid of photo sizes and classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "network_scale.h"
#include "photo_creator.h"

namespace {

// Standard output of a command; empty when it fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : std::string();
}

}  // namespace

TEST(TrainingNumbers, TheMirroredFactorIsTheEngines) {
  const std::string source = std::getenv("LM_SOURCE_DIR");
  std::istringstream lines(run("cd '" + source + "' && /usr/bin/python3 -m tools.train.product --factors"));
  int width, height, portraitClass, factor, rows = 0, capped = 0, unreduced = 0;
  PhotoCreator engine(false);
  engine.scaleFactor = 100.0f;
  while (lines >> width >> height >> portraitClass >> factor) {
    *engine.portraitChoicePtr = portraitClass;
    EXPECT_EQ(engine.NetDownscaleKFor(engine.scaleBase, width, height), factor)
        << width << " x " << height << ", class " << portraitClass;
    ++rows;
    capped += factor == kLargestFactor;
    unreduced += factor == 1;
  }
  EXPECT_GT(rows, 100) << "the grid did not come through";
  EXPECT_GT(capped, 0);
  EXPECT_GT(unreduced, 0);
}
