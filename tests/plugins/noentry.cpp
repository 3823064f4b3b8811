// A loadable module without the plugin entry point: it exports another function only.
#include <cstdint>

#include "orvane/plugin.h"

ORVANE_PLUGIN_ENTRY int32_t NotTheEntryPoint() { return 0; }
