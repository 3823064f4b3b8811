// A plugin that counts its InitCorvexModule calls and remembers the registry it was given.
// Built also as abinone (ORVANE_PLUGIN_NO_ABI_EXPORT: no layout tag, like a plugin of an older
// SDK) and abiforeign (a tag of another compiler's layout, ORVANE_TEST_FOREIGN_ABI).
#include <atomic>
#include <cstdint>

#include "orvane/plugin.h"

namespace {
std::atomic<int32_t> g_init_calls{0};
std::atomic<ServiceProvider*> g_last_provider{nullptr};
}  // namespace

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
  g_last_provider = provider;
  ++g_init_calls;
  return 0;
}

ORVANE_PLUGIN_ENTRY int32_t CountInitCalls() { return g_init_calls; }

ORVANE_PLUGIN_ENTRY ServiceProvider* LastInitProvider() { return g_last_provider; }

#ifdef ORVANE_TEST_FOREIGN_ABI
ORVANE_PLUGIN_ENTRY const char* OrvanePluginAbi() {
  return "orvane sdk layout " ORVANE_SDK_ABI_LAYOUT "; msvc; msvc stl; " ORVANE_ABI_BITS;
}
#endif
