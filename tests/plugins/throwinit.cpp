// A plugin whose entry point throws instead of returning: built once throwing a standard
// exception (throwinit) and once throwing something else (throwother, THROW_NON_STANDARD).
#include <cstdint>
#include <stdexcept>

#include "orvane/plugin.h"

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* /*provider*/) {
#ifdef THROW_NON_STANDARD
  throw 42;
#else
  throw std::runtime_error("init exploded");
#endif
}
