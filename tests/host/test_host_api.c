/* A host application written in C: loads the engine module with dlopen and calls every
 * exported function as a host would, checking results and result codes. */
#include <dlfcn.h>
#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "c_host.h"

/* True when stat succeeds, so a folder counts as well as a file; the file checks below use it for
   both. */
static bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

/* Copies in 64 KiB chunks. The result is false if either file failed to open or a write came up
   short, and whichever files did open are closed in every case. */
static bool copyFile(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  char buffer[65536];
  size_t n;
  bool ok = in && out;
  while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, n, out) == n;
  if (in) fclose(in);
  if (out) fclose(out);
  return ok;
}

/* Uses the current locale's multibyte rules. The capacity is counted in wide characters, not
   bytes. */
static void widen(const char* narrow, wchar_t* wide, size_t capacity) { mbstowcs(wide, narrow, capacity); }

/* The last progress call is kept so that memoryImages can check which context the engine passed
   back, the final percent and how often it was called. */
static void* progressContext = NULL;
static float lastPercent = -1.0f;
static int progressCalls = 0;
static void recordProgress(void* context, float percent) {
  progressContext = context;
  lastPercent = percent;
  ++progressCalls;
}

/* A fresh engine must report these four keys in this order. The two calls after that pin the
   truncation rule: size 1 gives just the terminator, and size 10 gives 9 bytes plus NUL, so
   cut[10] is still 'x'. */
static void settings(void* engine) {
  char text[256];
  api.getSettingsInJson(engine, text, sizeof text);
  CHECK(strcmp(text, "{\"Alpha1\":1.0,\"Layer\":1,\"Scale\":0,\"SkinType\":2}") == 0, "fresh: automatic scale %s",
        text);
  char one[1] = {'x'};
  api.getSettingsInJson(engine, one, 1);
  CHECK(one[0] == '\0', "size 1 gives the empty string");
  char cut[12];
  memset(cut, 'x', sizeof cut);
  api.getSettingsInJson(engine, cut, 10);
  CHECK(strcmp(cut, "{\"Alpha1\"") == 0 && cut[10] == 'x', "truncated to 9 bytes: %s", cut);

  /* Both refused sets return -1, and the settings read back below show that neither changed
     anything. */
  CHECK(api.setSettingsFromJson(engine, "{oops") == -1, "invalid JSON");
  CHECK(api.setSettingsFromJson(engine, "{\"Scale\":2,\"SkinType\":\"x\"}") == -1, "wrong member type");
  CHECK(api.setSettingsFromJson(engine, "{\"Alpha1\":0.5,\"Scale\":-1,\"SkinType\":2}") == 0, "applied");
  api.getSettingsInJson(engine, text, sizeof text);
  CHECK(strcmp(text, "{\"Alpha1\":0.5,\"Layer\":1,\"Scale\":-1,\"SkinType\":2}") == 0, "%s", text);
  /* Only Alpha1 goes back to 1.0. Scale stays -1 for memoryImages and files. */
  CHECK(api.setSettingsFromJson(engine, "{\"Alpha1\":1.0}") == 0, "reset");
}

static void memoryImages(void* engine) {
  /* The odd sizes make a row length that is not a power of two. Each pixel varies red and blue by
     its index, and alpha starts at 0 so a written mask is visible. */
  enum { W = 37, H = 23 };
  static float rgba[W * H * 4], original[W * H * 4];
  for (int p = 0; p < W * H; ++p) {
    original[p * 4 + 0] = 0.75f + 0.01f * (p % 5);
    original[p * 4 + 1] = 0.55f;
    original[p * 4 + 2] = 0.45f - 0.01f * (p % 3);
    original[p * 4 + 3] = 0.0f;
  }
  memcpy(rgba, original, sizeof rgba);
  /* Width 0 is refused with 1 before anything is written. */
  CHECK(api.processImageFromMemory(engine, rgba, 0, H, NULL) == 1, "width 0");
  CHECK(memcmp(rgba, original, sizeof rgba) == 0, "width 0 leaves the buffer alone");

  /* A profile is set and then cleared with NULL and 0. The run that follows must still succeed
     after both calls. */
  const unsigned char profile[16] = {0, 0, 0, 16};
  api.setIccProfile(engine, profile, sizeof profile);
  api.setIccProfile(engine, NULL, 0);
  CHECK(api.processImageFromMemory(engine, rgba, W, H, recordProgress) == 0, "processed");
  /* The context handed to the callback must be the engine itself, the last report 100, and there
     must be at least two reports. */
  CHECK(progressContext == engine && lastPercent == 100.0f && progressCalls >= 2, "progress %p %f %d", progressContext,
        lastPercent, progressCalls);
  /* Red and blue must come back bit-identical and alpha must fall in [0, 1]. Green is not checked
     here. */
  for (int p = 0; p < W * H; ++p) {
    CHECK(rgba[p * 4] == original[p * 4] && rgba[p * 4 + 2] == original[p * 4 + 2], "colour of pixel %d kept", p);
    CHECK(rgba[p * 4 + 3] >= 0.0f && rgba[p * 4 + 3] <= 1.0f, "alpha of pixel %d", p);
  }

  CHECK(api.showPluginWithImage(engine, original, 0, H) == 1, "show with width 0");
  CHECK(api.showPluginWithImage(engine, original, W, H) == 23, "no window: a failure, not the user closing it");
  /* The host then asks for the result of the same image. */
  memcpy(rgba, original, sizeof rgba);
  CHECK(api.processImageFromMemory(engine, rgba, W, H, NULL) == 0, "processed after the editor closed");
}

/* The result codes checked here are 0 for a written file, 5 for a path with no point, which is
   made as a folder, and 3 for a missing input. */
static void files(void* engine, const char* sample) {
  char folder[4096], input[4096], path[4096];
  snprintf(folder, sizeof folder, "%s/hostXXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  CHECK(mkdtemp(folder) != NULL, "temp folder");
  FORMAT(input, "%s/portrait.png", folder);
  CHECK(copyFile(sample, input), "copy the sample");
  wchar_t wideInput[4096], wideOutput[4096];
  /* wideInput serves the first three calls and is overwritten for the missing-input case. */
  widen(input, wideInput, 4096);

  /* A file in a folder that does not exist yet: the folder is made, the file written. */
  FORMAT(path, "%s/new/masked.png", folder);
  widen(path, wideOutput, 4096);
  CHECK(api.processImageFromFile(engine, wideInput, wideOutput, 2, false, NULL, 1.0f, 1.0f) == 0, "to a file");
  CHECK(exists(path), "%s written", path);

  /* A path without any point: a folder, made, and result 5. */
  FORMAT(path, "%s/onlyfolder", folder);
  widen(path, wideOutput, 4096);
  CHECK(api.processImageFromFile(engine, wideInput, wideOutput, 0, false, NULL, 1.0f, 1.0f) == 5, "to a folder");
  CHECK(exists(path), "%s made", path);

  /* No output path: the input's "Retouched" folder. */
  CHECK(api.processImageFromFile(engine, wideInput, L"", 1, false, NULL, 0.8f, 1.0f) == 0, "default output");
  FORMAT(path, "%s/Retouched/portrait_retouched.png", folder);
  CHECK(exists(path), "%s written", path);

  /* A missing input: reported, nothing written. */
  FORMAT(path, "%s/missing.png", folder);
  widen(path, wideInput, 4096);
  FORMAT(path, "%s/never.png", folder);
  widen(path, wideOutput, 4096);
  CHECK(api.processImageFromFile(engine, wideInput, wideOutput, 0, false, NULL, 1.0f, 1.0f) == 3, "missing input");
  CHECK(!exists(path), "no output for a missing input");
}

/* A copy of the module beside a resource folder whose segmentation network is damaged. */
static void damagedNetwork(const char* module, const char* resources) {
  /* The copy sits beside a lumadermix-resources folder that holds the real face-size network and a
     segmentation file of arbitrary bytes. createInstance must then refuse and return NULL rather
     than produce an engine. */
  char folder[4096], path[4096], from[4096];
  snprintf(folder, sizeof folder, "%s/moduleXXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  CHECK(mkdtemp(folder) != NULL, "temp folder");
  FORMAT(path, "%s/lumadermix-resources", folder);
  mkdir(path, 0777);
  FORMAT(from, "%s/regression_facesize.cnn", resources);
  FORMAT(path, "%s/lumadermix-resources/regression_facesize.cnn", folder);
  CHECK(copyFile(from, path), "copy the face-size network");
  FORMAT(path, "%s/lumadermix-resources/segmentationSkin_3classes.cnn", folder);
  FILE* damaged = fopen(path, "wb");
  for (int i = 0; i < 3000; ++i) fputc(i * 7 % 251, damaged);
  fclose(damaged);
  FORMAT(path, "%s/libLumadermixSkinMask.so", folder);
  CHECK(copyFile(module, path), "copy the module");
  loadModule(path);
  CHECK(api.createInstance() == NULL, "a damaged network gives no engine");
}

/* Returns 2 when LM_BUILD_DIR or LM_SOURCE_DIR is unset, 1 when any check failed, and 0 otherwise. */
int main(void) {
  const char* build = getenv("LM_BUILD_DIR");
  const char* source = getenv("LM_SOURCE_DIR");
  if (!build || !source) return 2;
  char module[4096], resources[4096], sample[4096];
  snprintf(module, sizeof module, "%s/lib/libLumadermixSkinMask.so", build);
  snprintf(resources, sizeof resources, "%s/lib/lumadermix-resources", build);
  snprintf(sample, sizeof sample, "%s/samples/portrait.png", source);

  loadModule(module);
  CHECK(api.getPluginVersion() == 1019, "version");
  void* engine = api.createInstance();
  CHECK(engine != NULL, "createInstance");
  if (engine) {
    settings(engine);
    /* memoryImages runs after settings, so it sees Scale -1 and Alpha1 1.0. */
    memoryImages(engine);
    files(engine, sample);
    api.clearInstance(engine);
  }
  /* A NULL handle must pass through clearInstance without harm. */
  api.clearInstance(NULL);
  /* Run last, because it loads another copy of the module after the first engine is gone. */
  damagedNetwork(module, resources);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
