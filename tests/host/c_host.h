/* What the C host tests share: the engine module's functions as a host binds them with dlsym,
 * and a CHECK that counts failures and goes on. */
#ifndef LM_TESTS_C_HOST_H
#define LM_TESTS_C_HOST_H

#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

typedef void (*Progress)(void*, float);

static struct {
  void* (*createInstance)(void);
  void (*clearInstance)(void*);
  int (*getPluginVersion)(void);
  int (*setSettingsFromJson)(void*, const char*);
  void (*getSettingsInJson)(void*, char*, int);
  void (*setIccProfile)(void*, const void*, int);
  int (*processImageFromMemory)(void*, float*, unsigned, unsigned, Progress);
  int (*showPluginWithImage)(void*, const float*, unsigned, unsigned);
  int (*processImageFromFile)(void*, const wchar_t*, const wchar_t*, int, bool, Progress, float, float);
} api;

static int failures = 0;
#define CHECK(condition, ...)                                                \
  do {                                                                       \
    if (!(condition)) {                                                      \
      ++failures;                                                            \
      fprintf(stderr, "%s:%d: %s failed: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                          \
      fputc('\n', stderr);                                                   \
    }                                                                        \
  } while (0)

/* snprintf into an array; a failure when the text does not fit (a cut path would test another file). */
#define FORMAT(array, ...) \
  CHECK(snprintf(array, sizeof array, __VA_ARGS__) < (int)sizeof array, "%s does not fit", #array)

/* Opens the module and binds every function; a module that cannot be opened or lacks one of
 * them ends the test. */
static void* loadModule(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    exit(1);
  }
#define BIND(name)                                   \
  do {                                               \
    *(void**)(&api.name) = dlsym(module, #name);     \
    if (!api.name) {                                 \
      fprintf(stderr, "missing export %s\n", #name); \
      exit(1);                                       \
    }                                                \
  } while (0)
  BIND(createInstance);
  BIND(clearInstance);
  BIND(getPluginVersion);
  BIND(setSettingsFromJson);
  BIND(getSettingsInJson);
  BIND(setIccProfile);
  BIND(processImageFromMemory);
  BIND(showPluginWithImage);
  BIND(processImageFromFile);
#undef BIND
  return module;
}

#endif
