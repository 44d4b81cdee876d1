// Preloaded into a program under test: ends the process (exit 86, with the variable's name on
// standard error) when it changes its environment while more than one of its threads runs.
// setenv may move the environment under a getenv of another thread; that crashes at random,
// and this makes the fault show on every run instead.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int threadCount(void) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = strstr(text, "\nThreads:");
  return line ? atoi(line + strlen("\nThreads:")) : 0;
}

static void refuseWithThreads(const char* call, const char* name) {
  const int threads = threadCount();
  if (threads <= 1) return;
  char text[300];
  const int length = snprintf(text, sizeof text, "environment guard: %s(%.200s) with %d threads running\n", call,
                              name ? name : "", threads);
  if (length > 0) (void)!write(2, text, (size_t)length);
  _exit(86);
}

#define EXPORTED __attribute__((visibility("default")))

EXPORTED int setenv(const char* name, const char* value, int overwrite) {
  refuseWithThreads("setenv", name);
  int (*next)(const char*, const char*, int) = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  return next(name, value, overwrite);
}

EXPORTED int unsetenv(const char* name) {
  refuseWithThreads("unsetenv", name);
  int (*next)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  return next(name);
}

EXPORTED int putenv(char* text) {
  refuseWithThreads("putenv", text);
  int (*next)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  return next(text);
}
