// ProbeOps: the probe's operations, looked up by name.
//
//   ProbeOps ops(provider);
//   rapidjson::Document reply;
//   ops.Dispatch(request, reply);   // request {"op":"paths"} -> {"op":"paths","ok":true,...}
//
// A request is a JSON object with a string member "op"; the reply is an object with "op",
// "ok" and, on failure, "error". The host delivers requests to one handler at a time, so
// ProbeOps needs no lock; it keeps only the provider, never a service.
#ifndef ORVANE_PLUGINS_PROBE_PROBE_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_OPS_H_

#include <rapidjson/document.h>

#include <map>
#include <string>

#include "orvane/service_provider.h"

namespace probe {

// The directory names the host publishes through its path service.
inline constexpr const char* kPathNames[] = {"global_data", "data_path",   "plugin_path",
                                             "script_path", "plugin_data", "plugin_log",
                                             "plugin_bin"};

// The "cmdline" configuration's value for `key`, or `fallback` when there is none.
std::string CmdlineValue(ServiceProvider* provider, const char* key, const std::string& fallback);
// The path published under `name`; false when the path service or the name is missing.
bool PathOf(ServiceProvider* provider, const std::string& name, std::string& path);

class ProbeOps {
 public:
  // Adds the operation's results to `reply` (an object that already holds "op"). False with a
  // text in `error` when the operation failed.
  using Handler = bool (*)(ServiceProvider* provider, const rapidjson::Value& request,
                           rapidjson::Document& reply, std::string& error);

  // Knows the built-in operations: "paths" (every published path) and "config" (the
  // "cmdline" value of the request's "key").
  explicit ProbeOps(ServiceProvider* provider);

  // Replaces the handler of `op`.
  void Add(const std::string& op, Handler handler);
  // Runs the request's operation and makes `reply` its answer. False when the request has no
  // "op", names an unknown operation, or the operation failed.
  bool Dispatch(const rapidjson::Value& request, rapidjson::Document& reply) const;

 private:
  // Constant after construction
  ServiceProvider* const provider_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_OPS_H_
