// A plugin whose entry point refuses the load.
#include <cstdint>

#include "orvane/plugin.h"

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* /*provider*/) { return 1; }
