// The plugin entry point. A plugin is a shared library that defines:
//
//   ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
//     ...fetch services from `provider`, register handlers and timers...
//     return 0;                       // anything else fails the load
//   }
//
// It runs once per load on the host's startup thread. The provider stays valid for the life
// of the process.
#ifndef ORVANE_PLUGIN_H_
#define ORVANE_PLUGIN_H_

#include <cstdint>

#include "orvane/service_provider.h"

#if defined(_WIN32)
#define ORVANE_PLUGIN_ENTRY extern "C" __declspec(dllexport)
#else
#define ORVANE_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace orvane {
inline constexpr const char kPluginEntryName[] = "InitCorvexModule";
}  // namespace orvane

using InitCorvexModuleFunc = int32_t (*)(ServiceProvider* provider);

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider);

#endif  // ORVANE_PLUGIN_H_
