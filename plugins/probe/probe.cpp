// The probe plugin's entry point, its IPC handler and its log. See README.md.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "orvane/ipc_service.h"
#include "orvane/log_service.h"
#include "orvane/plugin.h"
#include "orvane/service_provider.h"
#include "probe_crash_ops.h"
#include "probe_extra_info.h"
#include "probe_ops.h"
#include "probe_timers.h"

namespace {

constexpr const char kSourceTag[] = "plugins/probe/probe";
constexpr const char kRequestType[] = "probe";
constexpr const char kReplyType[] = "probe_reply";
constexpr const char kDisconnectType[] = "IPC_DISCONNECT";

void ProbeLog(int32_t level, int32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Answers "probe" requests and notes "IPC_DISCONNECT". Runs on the host's dispatcher thread,
// one message at a time.
class ProbeIpcHandler final : public IIpcMsgHandler {
 public:
  ProbeIpcHandler(ServiceProvider* provider, const probe::ProbeOps* ops)
      : provider_(provider), ops_(ops) {}

  bool OnIpcMessage(const std::string& type, const std::string& data) override {
    if (type != kRequestType && type != kDisconnectType) return false;
    rapidjson::Document parsed;
    parsed.Parse(data.c_str(), data.size());
    // Text that does not parse is answered as "the request is not an object".
    if (parsed.HasParseError()) parsed.SetNull();
    return OnIpcMessage(type, static_cast<const rapidjson::Value&>(parsed));
  }

  bool OnIpcMessage(const std::string& type, const rapidjson::Value& data) override {
    if (type == kDisconnectType) {
      ProbeLog(orvane::kLogInfo, __LINE__, "probe: IPC_DISCONNECT");
      return false;  // the loss concerns every handler
    }
    if (type != kRequestType) return false;

    rapidjson::Document reply;
    if (!ops_->Dispatch(data, reply)) {
      ProbeLog(orvane::kLogWarning, __LINE__, "probe: op \"%s\" failed: %s",
               reply["op"].GetString(), reply["error"].GetString());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    reply.Accept(writer);
    RefPtr<IIpcService> ipc = orvane::GetServiceAs<IIpcService>(provider_, orvane::kIpcServiceName);
    if (!ipc ||
        !ipc->SendIpcMsg(kReplyType, std::string(buffer.GetString(), buffer.GetSize()), false)) {
      ProbeLog(orvane::kLogWarning, __LINE__, "probe: the reply to \"%s\" was not sent",
               reply["op"].GetString());
    }
    return true;
  }

 private:
  // Constant after construction
  ServiceProvider* const provider_;
  const probe::ProbeOps* const ops_;
};

// Everything the probe keeps. Created by the first InitCorvexModule and never destroyed: the
// host's dispatcher and timer threads may call into it until the process has ended, after
// the module's static destructors have run.
struct Probe {
  explicit Probe(ServiceProvider* provider)
      : timers(provider), ops(provider, &timers, &extra_info), handler(provider, &ops) {}

  probe::ProbeTimers timers;
  probe::ExtraInfoText extra_info;
  probe::ProbeOps ops;
  ProbeIpcHandler handler;
};

// Like the host's own services, the probe keeps the log function, never the log service. Set
// by every InitCorvexModule (a second load under another name sets it again while the
// dispatcher may be logging), read on any thread.
std::atomic<LogFunction> g_log{nullptr};
// Set by the first InitCorvexModule, on the host's startup thread, before the handler and
// timers that use it are handed to the host.
Probe* g_probe = nullptr;

void ProbeLog(int32_t level, int32_t line, const char* format, ...) {
  const LogFunction log = g_log.load();
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log(level, kSourceTag, line, format, &args);
  va_end(args);
}

// Adds the handler and asks the agent for "probe" messages. The first connect comes after
// the host's first reconnect tick, so the request is usually refused now; the IPC service
// keeps the registration and sends it on every connect.
bool ListenForRequests(ServiceProvider* provider, Probe* probe) {
  RefPtr<IIpcService> ipc = orvane::GetServiceAs<IIpcService>(provider, orvane::kIpcServiceName);
  if (!ipc) {
    ProbeLog(orvane::kLogWarning, __LINE__, "probe: no ipc_service; requests cannot reach it");
    return true;
  }
  const uint64_t handler_id = ipc->AddMsgHandler(&probe->handler);
  if (handler_id == 0) {
    ProbeLog(orvane::kLogError, __LINE__, "probe: no IPC handler id left");
    return false;
  }
  const bool sent = ipc->RegIpcMsg({kRequestType}, {}, false, -1);
  ProbeLog(orvane::kLogInfo, __LINE__, "probe: IPC handler %llu, type \"%s\" registered (%s)",
           static_cast<unsigned long long>(handler_id), kRequestType,
           sent ? "sent" : "sent on connect");
  return true;
}

}  // namespace

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
  if (provider == nullptr) return 1;
  RefPtr<ILogService> log = orvane::GetServiceAs<ILogService>(provider, orvane::kLogServiceName);
  g_log.store(log ? log->GetLogFunction() : nullptr);
  log.reset();

  const std::string logical_name = probe::CmdlineValue(provider, "t", std::string());
  std::string plugin_data;
  probe::PathOf(provider, "plugin_data", plugin_data);
  ProbeLog(orvane::kLogInfo, __LINE__, "probe: init, logical name %s, plugin_data %s",
           logical_name.c_str(), plugin_data.c_str());
  for (const char* name : probe::kPathNames) {
    std::string path;
    if (probe::PathOf(provider, name, path)) {
      ProbeLog(orvane::kLogDebug, __LINE__, "probe: path %s = %s", name, path.c_str());
    } else {
      ProbeLog(orvane::kLogWarning, __LINE__, "probe: path %s is not published", name);
    }
  }

  probe::CrashAtLoadIfAsked();

  // Loading the probe twice (two logical names) keeps the first handler and operations.
  if (g_probe != nullptr) return 0;
  g_probe = new Probe(provider);
  return ListenForRequests(provider, g_probe) ? 0 : 1;
}
