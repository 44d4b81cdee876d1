// The editor's batch run without a window: an editor engine with its networks, the files added
// to its list, thumbnails made by the loader, then the run to its end. Prints the time of the
// thumbnails and of the run, per photo, and the statuses.
//
//   batch_run_bench FILE...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "photo_creator.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: batch_run_bench FILE...\n");
    return 2;
  }
  PhotoCreator engine(true);
  engine.InitAILayers(OpenCL);
  if (!engine.LoadModelSystem(OpenCL) || !engine.LoadModel(OpenCL, false)) {
    std::fprintf(stderr, "the networks could not be loaded: %s\n", engine.errorText.c_str());
    return 3;
  }
  *engine.portraitChoicePtr = 0;
  const auto start = std::chrono::steady_clock::now();
  engine.LoadMainImage({argv + 1, argv + argc});
  while (!engine.batch.endThread) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double thumbnails = secondsSince(start);

  const auto runStart = std::chrono::steady_clock::now();
  engine.StartBatching();
  while (engine.screenMode == kModeRunning) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  engine.StopBatching();  // joins the ended run
  const double run = secondsSince(runStart);

  int completed = 0;
  for (const BatchImage& entry : engine.batch.images) completed += entry.status == kBatchCompleted;
  for (const BatchMessage& message : engine.TakeBatchMessages()) std::fprintf(stderr, "%s\n", message.text.c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const int photos = argc - 1;
  std::printf("photos %d, completed %d\nthumbnails %.1f s\nrun %.1f s (%.1f s per photo)\npeak RSS %ld MB\n", photos,
              completed, thumbnails, run, run / photos, usage.ru_maxrss / 1024);
  return completed == photos ? 0 : 1;
}
