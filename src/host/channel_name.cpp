/*
 * Picks the IPC client name from the command-line configuration, trying "old" and then "c", and
 * falls back to a fixed table keyed by run mode.
 */
#include "channel_name.h"

#include "config_service_impl.h"
#include "host_facts.h"
#include "orvane/config_service.h"

namespace orvane {

namespace {

struct BuiltInChannelName {
  const char* logical_name;
  const char* channel_name;
};

// Run modes whose IPC client name the agent does not pass on the command line.
constexpr BuiltInChannelName kBuiltInChannelNames[] = {
    {kDetectModeName, "NimbraDetct"},
};

// An absent command-line configuration reads as an empty value, so the lookup falls through to the
// next source.
std::string CmdlineValue(const RefPtr<IConfig>& cmdline, const char* key) {
  return cmdline ? cmdline->GetString(key, std::string()) : std::string();
}

}  // namespace

bool ResolveChannelName(const std::string& logical_name, std::string& channel_name,
                        ServiceProvider* registry) {
  const RefPtr<IConfig> cmdline = GetCmdlineConfig(registry);
  channel_name = CmdlineValue(cmdline, "old");
  if (!channel_name.empty()) return true;
  channel_name = CmdlineValue(cmdline, "c");
  if (!channel_name.empty()) return true;
  // Only an exact, case-sensitive match of the run mode picks a built-in name.
  for (const BuiltInChannelName& row : kBuiltInChannelNames) {
    if (logical_name == row.logical_name) {
      channel_name = row.channel_name;
      return true;
    }
  }
  // channel_name is empty here because the last lookup, the one for "c", gave an empty value.
  return false;
}

}  // namespace orvane
