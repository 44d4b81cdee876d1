// Functions exported to a host application, with C linkage.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define LM_EXPORT __attribute__((visibility("default")))

// Version "1.019" without its point.
LM_EXPORT int getPluginVersion(void);

#ifdef __cplusplus
}
#endif
