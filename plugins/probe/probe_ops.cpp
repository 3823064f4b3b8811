/*
 * Turns one JSON request into one JSON reply. ProbeOps maps each op name to a handler; its
 * constructor registers this file's handlers and then those of the update, crash, monitor and
 * stream groups. Dispatch looks up the request's "op" and passes the handler the shared OpContext
 * (provider, timers, extra info) and a Results writer. The writer fills an object that lives in
 * the reply's allocator, and Dispatch then moves that object's members into the reply. Handlers
 * validate their arguments before they fetch a service, so a bad argument is reported even when
 * the service is missing.
 */
#include "probe_ops.h"

#include <cstdint>
#include <limits>
#include <list>

#include "orvane/common_service.h"
#include "orvane/common_util_service.h"
#include "orvane/config_service.h"
#include "orvane/ipc_service.h"
#include "orvane/path_service.h"
#include "probe_args.h"
#include "probe_crash_ops.h"
#include "probe_monitor_ops.h"
#include "probe_stream_ops.h"
#include "probe_timers.h"
#include "probe_update_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

// "paths": every published directory.
bool PathsOp(const OpContext& context, const Value& /*request*/, Results& results,
             std::string& error) {
  Value paths(rapidjson::kObjectType);
  // A name whose path the service does not give is skipped, so the reply lists only the
  // directories that resolved.
  for (const char* name : kPathNames) {
    std::string path;
    if (PathOf(context.provider, name, path)) {
      paths.AddMember(rapidjson::StringRef(name), Text(path, results.allocator()),
                      results.allocator());
    }
  }
  // An empty object means either no path service or no resolvable name; the two cases share one
  // error.
  if (paths.MemberCount() == 0) {
    error = "no path service or no paths";
    return false;
  }
  results.Add("paths", paths);
  return true;
}

// "services": the registry's service names in registration order.
bool ServicesOp(const OpContext& context, const Value& /*request*/, Results& results,
                std::string& error) {
  // Checked here because GetServiceNames is called through this pointer directly, not through
  // FetchService.
  if (context.provider == nullptr) {
    error = "no service registry";
    return false;
  }
  Value names(rapidjson::kArrayType);
  for (const std::string& name : context.provider->GetServiceNames()) {
    names.PushBack(Text(name, results.allocator()), results.allocator());
  }
  results.Add("services", names);
  return true;
}

// "config": the "cmdline" value of "key", null when the key is not set.
bool ConfigOp(const OpContext& context, const Value& request, Results& results,
              std::string& error) {
  std::string key;
  if (!StringArg(request, "key", key, error)) return false;
  RefPtr<IConfigService> configs;
  if (!FetchService(context, orvane::kConfigServiceName, configs, error)) return false;
  RefPtr<IConfig> cmdline = configs->GetConfig("cmdline");
  if (!cmdline) {
    error = "no \"cmdline\" configuration";
    return false;
  }
  // The key is echoed back even when it is unset, so the caller can match the reply to what it
  // asked.
  results.Add("key", key);
  if (cmdline->HasKey(key.c_str())) {
    results.Add("value", cmdline->GetString(key.c_str(), std::string()));
  } else {
    // A default-constructed rapidjson Value is null, which gives "value":null in the reply.
    Value null_value;
    results.Add("value", null_value);
  }
  return true;
}

// "echo": the whole request back as "data".
bool EchoOp(const OpContext& /*context*/, const Value& request, Results& results,
            std::string& /*error*/) {
  // A deep copy into the results allocator, so "data" also repeats the request's own "id" and
  // "op".
  Value copy(request, results.allocator());
  results.Add("data", copy);
  return true;
}

// "reg" / "unreg": RegIpcMsg / UnRegIpcMsg with the request's lists.
bool RegistrationOp(const OpContext& context, const Value& request, Results& results,
                    std::string& error, bool is_reg) {
  std::list<std::string> types;
  std::list<std::string> clients;
  bool is_black = false;
  // Stays -1 when "qps" is absent, and is never read by UnRegIpcMsg. The int32 bounds on the
  // argument make the later cast to int exact.
  int64_t qps = -1;
  if (!NameListArg(request, "types", types, error) ||
      !NameListArg(request, "clients", clients, error) ||
      !OptionalBoolArg(request, "is_black", is_black, error)) {
    return false;
  }
  // Rejected before the IPC service is fetched, so an empty registration never reaches RegIpcMsg
  // or UnRegIpcMsg.
  if (types.empty() && clients.empty()) {
    error = "nothing to register: \"types\" and \"clients\" are both empty";
    return false;
  }
  if (is_reg && Member(request, "qps") != nullptr &&
      !IntegerArg(request, "qps", std::numeric_limits<int32_t>::min(),
                  std::numeric_limits<int32_t>::max(), qps, error)) {
    return false;
  }
  RefPtr<IIpcService> ipc;
  if (!FetchService(context, orvane::kIpcServiceName, ipc, error)) return false;
  const bool sent = is_reg ? ipc->RegIpcMsg(types, clients, is_black, static_cast<int>(qps))
                           : ipc->UnRegIpcMsg(types, clients, is_black);
  results.Add("result", sent);
  return true;
}

bool RegOp(const OpContext& context, const Value& request, Results& results, std::string& error) {
  return RegistrationOp(context, request, results, error, true);
}

bool UnregOp(const OpContext& context, const Value& request, Results& results, std::string& error) {
  return RegistrationOp(context, request, results, error, false);
}

// "send_ex": SendIpcMsgEx with a string "data" and string "extra" members.
bool SendExOp(const OpContext& context, const Value& request, Results& results,
              std::string& error) {
  std::string type;
  std::string data;
  std::map<std::string, std::string> extra;
  bool raw_msg = false;
  if (!StringArg(request, "type", type, error) ||
      !OptionalStringArg(request, "data", data, error) ||
      !StringMapArg(request, "extra", extra, error) ||
      !OptionalBoolArg(request, "raw_msg", raw_msg, error)) {
    return false;
  }
  RefPtr<IIpcService> ipc;
  if (!FetchService(context, orvane::kIpcServiceName, ipc, error)) return false;
  results.Add("result", ipc->SendIpcMsgEx(type, data, extra, raw_msg));
  return true;
}

// "info": what the common service knows.
bool InfoOp(const OpContext& context, const Value& /*request*/, Results& results,
            std::string& error) {
  RefPtr<ICommonService> common;
  if (!FetchService(context, orvane::kCommonServiceName, common, error)) return false;
  results.Add("uuid", common->GetUuid());
  results.Add("agent_root", common->GetAgentRootDir());
  results.Add("logical_name", common->GetLogicalName());
  results.Add("plugin_version", common->GetPluginVersion());
  results.Add("client_ip", common->GetClientIp());
  results.Add("identity_ip", common->GetIdentityIp());
  return true;
}

bool SetPluginVersionOp(const OpContext& context, const Value& request, Results& results,
                        std::string& error) {
  std::string version;
  if (!StringArg(request, "version", version, error)) return false;
  RefPtr<ICommonService> common;
  if (!FetchService(context, orvane::kCommonServiceName, common, error)) return false;
  results.Add("result", common->SetPluginVersion(version));
  return true;
}

bool TimerStartOp(const OpContext& context, const Value& request, Results& results,
                  std::string& error) {
  int64_t interval_ms = 0;
  if (!IntegerArg(request, "interval_ms", ProbeTimers::kMinIntervalMs, ProbeTimers::kMaxIntervalMs,
                  interval_ms, error)) {
    return false;
  }
  // Start's result selects the outcome: 0 means no timer service, a negative number means refused,
  // a positive number is the new id. The id is added to the results in every case, so a failed
  // reply still carries "timer_id".
  const int64_t timer_id = context.timers->Start(interval_ms);
  results.Add("timer_id", timer_id);
  if (timer_id == 0) error = "no timer_service";
  if (timer_id < 0) error = "the timer service refused the timer (too many live timers)";
  return timer_id > 0;
}

bool TimerKillOp(const OpContext& context, const Value& request, Results& results,
                 std::string& error) {
  int64_t timer_id = 0;
  // Any int64 is accepted, so ids that were never issued or are negative go to Kill, which answers
  // through "result".
  if (!IntegerArg(request, "timer_id", std::numeric_limits<int64_t>::min(),
                  std::numeric_limits<int64_t>::max(), timer_id, error))
    return false;
  // Checked here so that a missing service reads as an error, not as "result":false.
  RefPtr<ITimerService> timer_service;
  // The fetched service is not used after this check.
  if (!FetchService(context, orvane::kTimerServiceName, timer_service, error)) return false;
  results.Add("result", context.timers->Kill(timer_id));
  return true;
}

// "util": encodings, digests and round trips of "text" through the common-utility service.
bool UtilOp(const OpContext& context, const Value& request, Results& results, std::string& error) {
  std::string text;
  if (!StringArg(request, "text", text, error)) return false;
  RefPtr<ICommonUtil_Service> util;
  if (!FetchService(context, orvane::kCommonUtilServiceName, util, error)) return false;
  const std::string hex = util->HexEncode(text);
  const std::string base64 = util->Base64Encode(text);
  const std::string snappy = util->SnappyCompress(text);
  results.Add("hex", hex);
  results.Add("base64", base64);
  results.Add("md5", util->HexEncode(util->BufferHash(text, zvt::HASH_MD5)));
  results.Add("sha1", util->HexEncode(util->BufferHash(text, zvt::HASH_SHA1)));
  results.Add("sha256", util->HexEncode(util->BufferHash(text, zvt::HASH_SHA256)));
  results.Add("snappy_size", static_cast<int64_t>(snappy.size()));
  // Each round trip decodes its own encoding and compares the result with the input. For example,
  // HexDecode(HexEncode("ab")) must equal "ab" for the flag to be true.
  results.Add("hex_round_trip", util->HexDecode(hex) == text);
  results.Add("base64_round_trip", util->Base64Decode(base64) == text);
  results.Add("snappy_round_trip", util->SnappyUncompress(snappy) == text);
  return true;
}

}  // namespace

void Results::Add(const char* name, const std::string& text) {
  // Only the value is copied into the allocator; StringRef keeps a pointer to `name`, so names
  // must outlive the reply, as string literals do.
  object_.AddMember(rapidjson::StringRef(name), Text(text, allocator_), allocator_);
}

void Results::Add(const char* name, bool value) {
  object_.AddMember(rapidjson::StringRef(name), Value(value), allocator_);
}

void Results::Add(const char* name, int64_t value) {
  object_.AddMember(rapidjson::StringRef(name), Value(value), allocator_);
}

// rapidjson's AddMember moves `value`, leaving the caller's Value null after the call.
void Results::Add(const char* name, Value& value) {
  object_.AddMember(rapidjson::StringRef(name), value, allocator_);
}

std::string CmdlineValue(ServiceProvider* provider, const char* key, const std::string& fallback) {
  RefPtr<IConfigService> configs =
      orvane::GetServiceAs<IConfigService>(provider, orvane::kConfigServiceName);
  // Any missing link, whether the config service or the "cmdline" configuration, yields
  // `fallback`, just as an unset key does through GetString's default.
  RefPtr<IConfig> cmdline = configs ? configs->GetConfig("cmdline") : nullptr;
  return cmdline ? cmdline->GetString(key, fallback) : fallback;
}

bool PathOf(ServiceProvider* provider, const std::string& name, std::string& path) {
  RefPtr<IPathService> paths =
      orvane::GetServiceAs<IPathService>(provider, orvane::kPathServiceName);
  // False when the path service is absent, without calling GetPath.
  return paths && paths->GetPath(name, path);
}

ProbeOps::ProbeOps(ServiceProvider* provider, ProbeTimers* timers, ExtraInfoText* extra_info)
    : context_{provider, timers, extra_info} {
  Add("paths", PathsOp);
  Add("services", ServicesOp);
  Add("config", ConfigOp);
  Add("echo", EchoOp);
  Add("reg", RegOp);
  Add("unreg", UnregOp);
  Add("send_ex", SendExOp);
  Add("info", InfoOp);
  Add("set_plugin_version", SetPluginVersionOp);
  Add("timer_start", TimerStartOp);
  Add("timer_kill", TimerKillOp);
  Add("util", UtilOp);
  AddUpdateOps(*this);
  AddCrashOps(*this);
  AddMonitorOps(*this);
  AddStreamOps(*this);
}

// One handler per name; adding a name again replaces its handler.
void ProbeOps::Add(const std::string& op, Handler handler) { handlers_[op] = handler; }

bool ProbeOps::Dispatch(const Value& request, rapidjson::Document& reply) const {
  reply.SetObject();
  auto& allocator = reply.GetAllocator();
  // Members are read only from an object request, so for a non-object request both stay null.
  const Value* id = request.IsObject() ? Member(request, "id") : nullptr;
  const Value* op = request.IsObject() ? Member(request, "op") : nullptr;
  // Every reply carries "id" and "op", even on failure: the id is copied or null, and op is copied
  // only when it is a string, otherwise "". For example, {"id":7,"op":"nope"} gives
  // {"id":7,"op":"nope","ok":false,"error":"unknown op"}.
  reply.AddMember("id", id != nullptr ? Value(*id, allocator) : Value(), allocator);
  reply.AddMember("op",
                  op != nullptr && op->IsString() ? Value(*op, allocator) : Text("", allocator),
                  allocator);

  Value results_object(rapidjson::kObjectType);
  // The results object uses the reply's allocator, so its members can be moved into the reply
  // without a copy.
  Results results(results_object, allocator);
  std::string error;
  bool ok = false;
  if (!request.IsObject()) {
    error = "the request is not an object";
  } else if (op == nullptr || !op->IsString()) {
    error = "missing \"op\"";
  } else {
    // The lookup uses the op's explicit length, so a name with an embedded NUL does not match a
    // shorter registered name.
    auto handler = handlers_.find(std::string(op->GetString(), op->GetStringLength()));
    if (handler == handlers_.end()) {
      error = "unknown op";
    } else {
      ok = handler->second(context_, request, results, error);
    }
  }
  // "ok" is added before the handler's members, so it precedes them in the reply, and "error"
  // comes last.
  reply.AddMember("ok", ok, allocator);
  // A handler may fill in members and still fail. Those members are kept, for example
  // TimerStartOp's "timer_id" of 0.
  for (auto& member : results_object.GetObject()) {
    reply.AddMember(member.name, member.value, allocator);
  }
  // The error text is sent only on failure; any text a successful handler set is dropped.
  if (!ok) reply.AddMember("error", Text(error, allocator), allocator);
  return ok;
}

}  // namespace probe
