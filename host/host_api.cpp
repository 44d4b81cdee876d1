#include "host_api.h"

extern "C" int getPluginVersion(void) { return 1019; }
