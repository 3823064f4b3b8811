// A plugin that counts its InitCorvexModule calls and remembers the registry it was given.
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
