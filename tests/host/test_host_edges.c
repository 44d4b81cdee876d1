/* The host functions as a host application in the "C" locale uses them: two engines working at
 * once on two threads, non-ASCII wide paths, a skin type out of range, an output folder with a
 * point in a parent's name, clearInstance while another thread's run is going, the editor asked
 * for without a display; and through all of it, nothing on the host's standard output. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "c_host.h"

static float* greyImage(unsigned width, unsigned height) {
  float* rgba = malloc((size_t)width * height * 4 * sizeof(float));
  for (size_t i = 0; i < (size_t)width * height * 4; ++i) rgba[i] = (i % 4 == 0) ? 0.8f : 0.6f;
  return rgba;
}

static void* maskSmallImage(void* engine) {
  float* rgba = greyImage(64, 64);
  const long result = api.processImageFromMemory(engine, rgba, 64, 64, NULL);
  free(rgba);
  return (void*)result;
}

/* Two engines, each on its own thread, at the same time: both masks are made. */
static void twoEnginesAtOnce(void) {
  void* a = api.createInstance();
  void* b = api.createInstance();
  CHECK(a && b, "two engines");
  for (int round = 0; round < 2 && a && b; ++round) {
    pthread_t first, second;
    void *ra, *rb;
    pthread_create(&first, NULL, maskSmallImage, a);
    pthread_create(&second, NULL, maskSmallImage, b);
    pthread_join(first, &ra);
    pthread_join(second, &rb);
    CHECK(ra == 0 && rb == 0, "round %d: results %ld and %ld", round, (long)ra, (long)rb);
  }
  api.clearInstance(a);
  api.clearInstance(b);
}

static bool isFile(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}
static bool isFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

/* Paths given as wide text: outputs land under their own UTF-8 names, whatever the locale. */
static void paths(void* engine, const char* folder) {
  char sample[4096], copy[4096];
  snprintf(sample, sizeof sample, "%s/samples/portrait.png", getenv("LM_SOURCE_DIR"));
  FORMAT(copy, "cp '%s' '%s/in.png' && cp '%s' '%s/\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0.png' && mkdir -p '%s/v1.2'", sample,
         folder, sample, folder, folder);
  CHECK(system(copy) == 0, "copies of the sample");
  static const struct {
    const wchar_t *input, *output;
    int result;
    const char* made; /* what must exist afterwards, relative to the folder */
    bool folder;
  } cases[] = {
      {L"in.png", L"\x410\x43d\x43d\x430_mask.png", 0, "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0_mask.png", false},
      {L"in.png", L"\x41e\x43b\x435\x433_mask.png", 0, "\xD0\x9E\xD0\xBB\xD0\xB5\xD0\xB3_mask.png", false},
      {L"\x410\x43d\x43d\x430.png", L"c.png", 0, "c.png", false},
      {L"in.png", L"emoji_\x1F600.png", 0, "emoji_\xF0\x9F\x98\x80.png", false},
      {L"in.png", L"v1.2/masks", 5, "v1.2/masks", true},
      {L"in.png", L"v1.2/masks/m.png", 0, "v1.2/masks/m.png", false},
      {L"in.png", L"bad_\xD800.png", 4, NULL, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    wchar_t input[4096], output[4096];
    swprintf(input, 4096, L"%s/%ls", folder, cases[i].input);
    swprintf(output, 4096, L"%s/%ls", folder, cases[i].output);
    const int result = api.processImageFromFile(engine, input, output, 0, false, NULL, 1.0f, 1.0f);
    CHECK(result == cases[i].result, "case %zu: %d, not %d", i, result, cases[i].result);
    if (!cases[i].made) continue;
    char made[4096];
    FORMAT(made, "%s/%s", folder, cases[i].made);
    CHECK(cases[i].folder ? isFolder(made) : isFile(made), "case %zu: %s not made", i, cases[i].made);
  }
}

/* A skin type that names no mask is refused, and the one before it kept. */
static void skinTypes(void* engine) {
  static const struct {
    const char* json;
    int result;
  } cases[] = {{"{\"SkinType\":3}", 0},
               {"{\"SkinType\":42}", -1},
               {"{\"SkinType\":-1}", -1},
               {"{\"SkinType\":1.5}", -1},
               {"{\"SkinType\":0}", 0}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    CHECK(api.setSettingsFromJson(engine, cases[i].json) == cases[i].result, "%s", cases[i].json);
}

static void* busyEngine;
static volatile int runStarted = 0;
static void noteStart(void* context, float percent) {
  (void)context, (void)percent;
  runStarted = 1;
}
static void* longRun(void* unused) {
  (void)unused;
  float* rgba = greyImage(2000, 1500);
  const long result = api.processImageFromMemory(busyEngine, rgba, 2000, 1500, noteStart);
  free(rgba);
  return (void*)result;
}

/* A host that cancels by clearing the engine from another thread: the run stops, no crash. */
static void clearDuringRun(void) {
  busyEngine = api.createInstance();
  CHECK(busyEngine != NULL, "engine");
  if (!busyEngine) return;
  pthread_t runner;
  pthread_create(&runner, NULL, longRun, NULL);
  for (int i = 0; i < 1000 && !runStarted; ++i) usleep(10000);
  CHECK(runStarted, "the run began");
  usleep(100000);
  api.clearInstance(busyEngine);
  void* result;
  pthread_join(runner, &result);
  CHECK(api.setSettingsFromJson(busyEngine, "{}") == -1, "the cleared handle is refused afterwards");
}

int main(void) {
  const char* build = getenv("LM_BUILD_DIR");
  const char* scratch = getenv("TMPDIR");
  if (!build || !getenv("LM_SOURCE_DIR") || !scratch) return 2;
  /* The host's standard output is a file: whatever the library writes there shows in its size. */
  char outputFile[4096];
  snprintf(outputFile, sizeof outputFile, "%s/host_stdout.txt", scratch);
  if (!freopen(outputFile, "w", stdout)) return 2;
  char path[4096];
  snprintf(path, sizeof path, "%s/lib/libLumadermixSkinMask.so", build);
  loadModule(path);

  twoEnginesAtOnce();

  void* engine = api.createInstance();
  CHECK(engine != NULL, "engine");
  char folder[4096];
  snprintf(folder, sizeof folder, "%s/edgesXXXXXX", scratch);
  CHECK(mkdtemp(folder) != NULL, "temp folder");
  paths(engine, folder);
  skinTypes(engine);

  /* No display: a failure the host can tell from the user's "close" (24) and "apply" (1). */
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  float* rgba = greyImage(16, 16);
  const int shown = api.showPluginWithImage(engine, rgba, 16, 16);
  CHECK(shown == 23, "showPluginWithImage without a display returned %d", shown);
  free(rgba);
  api.clearInstance(engine);

  clearDuringRun();

  fflush(stdout);
  struct stat written;
  CHECK(stat(outputFile, &written) == 0 && written.st_size == 0, "the library wrote %lld bytes to standard output",
        (long long)written.st_size);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
