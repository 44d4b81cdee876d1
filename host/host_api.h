/* Functions exported to a host application, with C linkage.
 *
 * A host creates an engine (which loads the networks), hands it images, reads and writes its
 * settings as JSON and destroys it. Images are 32-bit floats, R G B A per pixel, row 0 first,
 * no padding; the alpha of an input is ignored. One handle is used by one thread at a time. */
#ifndef LUMADERMIX_HOST_API_H
#define LUMADERMIX_HOST_API_H

#include <stdbool.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LM_EXPORT __attribute__((visibility("default")))

/* Called with the engine handle as context and the percent done, 0..100. May be null. */
typedef void (*LumadermixProgress)(void* context, float percent);

/* A new engine with its networks loaded, or null when they cannot be loaded. */
LM_EXPORT void* createInstance(void);
/* Destroys the engine; null, a foreign or an already cleared handle is ignored. Every other
 * function answers such a handle with its error result (-1, 20 or 23, or an empty text). */
LM_EXPORT void clearInstance(void* handle);
/* Version "1.019" without its point. */
LM_EXPORT int getPluginVersion(void);
/* 0 applied, -1 invalid JSON or a member of the wrong type. */
LM_EXPORT int setSettingsFromJson(void* handle, const char* json);
/* Copies the settings JSON into buffer, NUL-terminated and cut to size - 1 bytes (size >= 1). */
LM_EXPORT void getSettingsInJson(void* handle, char* buffer, int size);
/* The ICC profile of the next image (copied; length 0 drops it). */
LM_EXPORT void setIccProfile(void* handle, const void* data, int length);
/* Replaces rgba with the photo and the skin mask as alpha. 0 done, 1 no size or no memory,
 * 2 image refused, 20 exception, 21 no output. */
LM_EXPORT int processImageFromMemory(void* handle, float* rgba, unsigned width, unsigned height,
                                     LumadermixProgress progress);
/* Opens the editor on the image. 1 applied (or no size / no memory), 2 image refused,
 * 23 exception, 24 closed without applying. */
LM_EXPORT int showPluginWithImage(void* handle, const float* rgba, unsigned width, unsigned height);
/* Masks a file into outputPath (a file; a folder to create, then 5; empty: the input's
 * "Retouched" folder). 0 written, 3 input not loaded (missing, not a regular file, not an
 * image), 4 output folder not made or output would be the input, 6 not saved, 20 exception
 * or invalid handle; messages on standard output. */
LM_EXPORT int processImageFromFile(void* handle, const wchar_t* inputPath, const wchar_t* outputPath, int scale,
                                   bool flag, LumadermixProgress progress, float alpha1, float alpha2);

#ifdef __cplusplus
}
#endif

#endif
