// ProbeOps: the probe's operations, looked up by name.
//
//   ProbeOps ops(provider, &timers);
//   rapidjson::Document reply;
//   ops.Dispatch(request, reply);  // {"op":"paths","id":7} -> {"id":7,"op":"paths","ok":true,...}
//
// A request is a JSON object with a string member "op", an optional "id" of any JSON type and
// the operation's arguments; the reply is an object with "id" (copied, null when absent),
// "op", "ok", the operation's results and, on failure, "error". README.md lists every
// operation.
//
// Threads: the host delivers requests on its dispatcher thread, one at a time, so Dispatch
// needs no lock of its own; the timer operations share ProbeTimers with the timer thread,
// which locks for itself. ProbeOps keeps only the provider, never a service. The HTTP and
// report operations block the calling thread until the service answers (README.md).
#ifndef ORVANE_PLUGINS_PROBE_PROBE_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_OPS_H_

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>

#include "orvane/service_provider.h"

namespace probe {

class ProbeTimers;
class ExtraInfoText;

// The directory names the host publishes through its path service.
inline constexpr const char* kPathNames[] = {"global_data", "data_path",   "plugin_path",
                                             "script_path", "plugin_data", "plugin_log",
                                             "plugin_bin"};

// The "cmdline" configuration's value for `key`, or `fallback` when there is none.
std::string CmdlineValue(ServiceProvider* provider, const char* key, const std::string& fallback);
// The path published under `name`; false when the path service or the name is missing.
bool PathOf(ServiceProvider* provider, const std::string& name, std::string& path);

// The members an operation adds to its reply. Names must be string literals.
class Results {
 public:
  Results(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator)
      : object_(object), allocator_(allocator) {}

  void Add(const char* name, const std::string& text);
  void Add(const char* name, const char* text) { Add(name, std::string(text)); }
  void Add(const char* name, bool value);
  void Add(const char* name, int64_t value);
  // Moves `value` in; it must come from allocator().
  void Add(const char* name, rapidjson::Value& value);
  rapidjson::Document::AllocatorType& allocator() { return allocator_; }

 private:
  rapidjson::Value& object_;
  rapidjson::Document::AllocatorType& allocator_;
};

// What an operation may use besides its request.
struct OpContext {
  ServiceProvider* provider;
  ProbeTimers* timers;
  ExtraInfoText* extra_info;  // the provider "set_extra_info" installs
};

class ProbeOps {
 public:
  // Adds the operation's results. False with a text in `error` when the arguments are wrong,
  // a service is missing, or the operation failed.
  using Handler = bool (*)(const OpContext& context, const rapidjson::Value& request,
                           Results& results, std::string& error);

  // Knows every built-in operation (README.md). `timers` serves "timer_start" and
  // "timer_kill", `extra_info` "set_extra_info"; both must outlive the object (the
  // exception report service keeps `extra_info` until the process ends).
  ProbeOps(ServiceProvider* provider, ProbeTimers* timers, ExtraInfoText* extra_info);

  // Replaces the handler of `op`.
  void Add(const std::string& op, Handler handler);
  // Runs the request's operation and makes `reply` its answer. False when the request is not
  // an object, has no string "op", names an unknown operation, or the operation failed.
  bool Dispatch(const rapidjson::Value& request, rapidjson::Document& reply) const;

 private:
  // Constant after construction
  const OpContext context_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_OPS_H_
