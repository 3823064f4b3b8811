// ResolveChannelName: the IPC client name this process introduces itself with.
#ifndef ORVANE_SRC_HOST_CHANNEL_NAME_H_
#define ORVANE_SRC_HOST_CHANNEL_NAME_H_

#include <string>

#include "zvt/service_registry.h"

namespace orvane {

// The first non-empty of: the "cmdline" value "old" (the legacy one-argument form), the value
// "c", and the built-in name for `logical_name` (exact match; "detect" -> "NimbraDetct").
// False, with `channel_name` empty, when none gives a name. Any thread; reads the
// configuration service of `registry`.
bool ResolveChannelName(const std::string& logical_name, std::string& channel_name,
                        ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_CHANNEL_NAME_H_
