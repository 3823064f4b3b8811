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

// The binary layout this header describes. Host and plugin call each other through C++
// interfaces, so both must agree on how a class's virtual table is laid out (GCC gives a
// virtual destructor two slots, Microsoft's compiler one), on the layout of the standard
// library's strings and containers in the interfaces, and on the pointer size. The tag names
// each of these; ORVANE_SDK_ABI_LAYOUT counts the changes of the interfaces that moved a slot
// (appending an operation does not).
#define ORVANE_SDK_ABI_LAYOUT "1"
#if defined(_MSC_VER) && !defined(__clang__)
#define ORVANE_ABI_COMPILER "msvc"
#elif defined(__GNUC__)
#define ORVANE_ABI_COMPILER "itanium"
#else
#define ORVANE_ABI_COMPILER "unknown"
#endif
#if defined(_LIBCPP_VERSION)
#define ORVANE_ABI_STDLIB "libc++"
#elif defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define ORVANE_ABI_STDLIB "libstdc++ cxx11"
#elif defined(_GLIBCXX_USE_CXX11_ABI) || defined(__GLIBCXX__)
#define ORVANE_ABI_STDLIB "libstdc++ cow"
#elif defined(_MSC_VER)
#define ORVANE_ABI_STDLIB "msvc stl"
#else
#define ORVANE_ABI_STDLIB "unknown"
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ORVANE_ABI_BITS "32-bit"
#else
#define ORVANE_ABI_BITS "64-bit"
#endif
#define ORVANE_PLUGIN_ABI_TAG                                                                \
  "orvane sdk layout " ORVANE_SDK_ABI_LAYOUT "; " ORVANE_ABI_COMPILER "; " ORVANE_ABI_STDLIB \
  "; " ORVANE_ABI_BITS

namespace orvane {
inline constexpr const char kPluginEntryName[] = "InitCorvexModule";
// The optional export that names the layout a plugin was built for; a plugin without it (one
// built against an older SDK) is loaded as before.
inline constexpr const char kPluginAbiFuncName[] = "OrvanePluginAbi";
inline constexpr const char kPluginAbiTag[] = ORVANE_PLUGIN_ABI_TAG;
}  // namespace orvane

using InitCorvexModuleFunc = int32_t (*)(ServiceProvider* provider);
using OrvanePluginAbiFunc = const char* (*)();

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider);

// Every plugin that includes this header exports its tag; the host compares it with its own
// before it calls InitCorvexModule and refuses a plugin built for another layout. The function
// is inline, so a plugin of several sources carries it once. The host itself does not export
// it (ORVANE_PLUGIN_NO_ABI_EXPORT).
#if !defined(ORVANE_PLUGIN_NO_ABI_EXPORT)
#if defined(_WIN32)
ORVANE_PLUGIN_ENTRY inline const char* OrvanePluginAbi() { return ORVANE_PLUGIN_ABI_TAG; }
#else
ORVANE_PLUGIN_ENTRY __attribute__((used)) inline const char* OrvanePluginAbi() {
  return ORVANE_PLUGIN_ABI_TAG;
}
#endif
#endif

#endif  // ORVANE_PLUGIN_H_
