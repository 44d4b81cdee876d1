/* A careless or hostile host: engines made from two threads at once, null, foreign and
 * cleared handles, and settings text without its terminating NUL. Each call must return
 * the function's error result, never crash. */
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_host.h"

static void* made(void* unused) {
  (void)unused;
  return api.createInstance();
}

/* Every function with a handle that is not a live engine. */
static void refusesHandle(void* handle, const char* what) {
  char text[16] = "untouched";
  float pixel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  CHECK(api.setSettingsFromJson(handle, "{\"Alpha1\":1}") == -1, "%s", what);
  api.getSettingsInJson(handle, text, sizeof text);
  CHECK(text[0] == 0, "%s", what);
  api.setIccProfile(handle, "icc", 3);
  CHECK(api.processImageFromMemory(handle, pixel, 1, 1, NULL) == 20, "%s", what);
  CHECK(api.showPluginWithImage(handle, pixel, 1, 1) == 23, "%s", what);
  CHECK(api.processImageFromFile(handle, L"in.png", L"out.png", 0, false, NULL, 1.0f, 1.0f) == 20, "%s", what);
  api.clearInstance(handle);
}

int main(void) {
  const char* build = getenv("LM_BUILD_DIR");
  if (!build || !getenv("LM_SOURCE_DIR")) return 2;
  char path[4096];
  snprintf(path, sizeof path, "%s/lib/libLumadermixSkinMask.so", build);
  loadModule(path);

  /* Two engines made at the same moment share the driver's one-time set-up. */
  pthread_t first, second;
  void *a = NULL, *b = NULL;
  pthread_create(&first, NULL, made, NULL);
  pthread_create(&second, NULL, made, NULL);
  pthread_join(first, &a);
  pthread_join(second, &b);
  CHECK(a && b && a != b, "two engines from two threads");

  refusesHandle(NULL, "null handle");
  int notAnEngine = 0;
  refusesHandle(&notAnEngine, "foreign pointer");
  api.clearInstance(b);
  refusesHandle(b, "cleared handle"); /* ends with a second clearInstance */

  /* Settings text whose NUL never comes: the page after it is unmapped. */
  const long page = sysconf(_SC_PAGESIZE);
  char* pages = mmap(NULL, (size_t)page * 258, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(pages != MAP_FAILED, "mmap");
  const size_t length = (size_t)page * 257;
  memset(pages, ' ', length);
  pages[0] = '{';
  mprotect(pages + length, (size_t)page, PROT_NONE);
  CHECK(api.setSettingsFromJson(a, pages) == -1, "text without NUL");
  CHECK(api.setSettingsFromJson(a, "{\"SkinType\":\"\xff\xfe\"}") == -1, "text that is not UTF-8");
  CHECK(api.setSettingsFromJson(a, "{\"Scale\":1}") == 0, "the engine still works");

  /* Files that used to hang the call (standard input kept open, as in a terminal) or that
   * reported success for nothing written. */
  int keepOpen[2];
  CHECK(pipe(keepOpen) == 0, "pipe");
  dup2(keepOpen[0], 0);
  char folder[4096], fifo[4096];
  wchar_t wideIn[4096], wideOut[4096];
  snprintf(folder, sizeof folder, "%s/filesXXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  CHECK(mkdtemp(folder) != NULL, "temp folder");
  CHECK(snprintf(fifo, sizeof fifo, "%s/in.png", folder) < (int)sizeof fifo, "fifo path");
  CHECK(mkfifo(fifo, 0600) == 0, "mkfifo");
  swprintf(wideIn, 4096, L"%s", fifo);
  swprintf(wideOut, 4096, L"%s/out.png", folder);
  CHECK(api.processImageFromFile(a, wideIn, wideOut, 0, false, NULL, 1.0f, 1.0f) == 3, "a FIFO as input");
  swprintf(wideIn, 4096, L"%s/missing.png", folder);
  CHECK(api.processImageFromFile(a, wideIn, wideOut, 0, false, NULL, 1.0f, 1.0f) == 3, "a missing input");
  swprintf(wideIn, 4096, L"%s/samples/portrait.png", getenv("LM_SOURCE_DIR"));
  swprintf(wideOut, 4096, L"/proc/no-such-folder/out.png");
  CHECK(api.processImageFromFile(a, wideIn, wideOut, 0, false, NULL, 1.0f, 1.0f) == 4, "an output folder not made");

  /* An image larger than the memory allows is refused before the engine's copy is made. */
  float* large = calloc((size_t)2000 * 2000 * 4, sizeof(float));
  setenv("LUMADERMIX_MEMORY_LIMIT_MB", "600", 1);
  CHECK(large && api.processImageFromMemory(a, large, 2000, 2000, NULL) == 1, "an image beyond the memory");
  unsetenv("LUMADERMIX_MEMORY_LIMIT_MB");
  free(large);
  api.clearInstance(a);

  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
