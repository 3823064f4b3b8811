// CIpcServiceImpl: the "ipc_service", the host's one link to the local agent (the IPC server
// that log lines call Morvik).
//
//   RegisterIpcService();                                   // files the single instance
//   CIpcServiceImpl::GetInstance()->Init("NimbraDetct");    // dispatcher, library, timer
//
// It wraps the IPC client library: sends envelopes {"type","data"[,"raw_msg"][,extras]},
// keeps the black and white registration tables and replays them, grouped by ascending qps,
// on every connect, queues received texts into its CIpcMsgHandlerMgr, announces a lost
// connection as the local message "IPC_DISCONNECT", and retries the connection every 10 s
// (ORVANE_IPC_RECONNECT_MS in the process's instance) from the main timer loop; the 31st retry that
// finds the agent still unreachable ends the process.
//
// Ownership: the process has one instance, created on first use by GetInstance() and never
// deleted by Release (the accessor keeps a reference of its own); the registry holds another.
// Tests build their own instances with `new` and an IpcServiceOptions of fakes.
//
// Threads: the library callbacks (OnIpcConnected, OnIpcDisconnected, OnIpcRecv, OnIpcLog) run
// on the library's thread, OnTimer on the timer loop's thread, everything else on any thread.
// The registration lock is re-entrant: the connect replay holds it while it unregisters.
#ifndef ORVANE_SRC_IPC_IPC_SERVICE_IMPL_H_
#define ORVANE_SRC_IPC_IPC_SERVICE_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "ipc_msg_handler_mgr.h"
#include "orvane/ipc_service.h"
#include "zvt/ipc_client.h"
#include "zvt/ipc_frame.h"
#include "zvt/lock_util.h"
#include "zvt/service_registry.h"
#include "zvt/timer_loop.h"

namespace orvane {

// The IPC client library's functions as the service calls them. Library() gives the real
// ones; a test puts fakes in their place.
struct IpcClientApi {
  std::function<void(IpcLogCallback)> set_log_callback;
  std::function<int(const IpcClientConfig*)> init_client;
  std::function<int(const char* server_name)> connect_server;
  std::function<bool()> need_connect;
  std::function<int(const char* data, int len)> send_data;
  std::function<int(const char* data, int len)> reg_data;
  std::function<void()> free_client;

  static IpcClientApi Library();
};

// What an instance depends on; the defaults are those of the running host.
struct IpcServiceOptions {
  static constexpr uint32_t kReconnectPeriodMs = 10000;
  static constexpr uint32_t kMaxReconnectAttempts = 30;
  // The range ORVANE_IPC_RECONNECT_MS may set.
  static constexpr uint32_t kMinReconnectPeriodMs = 50;
  static constexpr uint32_t kMaxReconnectPeriodMs = 600000;
  static constexpr const char kReconnectVariable[] = "ORVANE_IPC_RECONNECT_MS";

  // The running host's options: the defaults, with reconnect_period_ms taken from
  // ORVANE_IPC_RECONNECT_MS when that is a whole decimal number in kMinReconnectPeriodMs..
  // kMaxReconnectPeriodMs (tests shorten the tick so that many reconnects fit in a run). A
  // value that is set and not taken lands in rejected_reconnect_period.
  static IpcServiceOptions ForHost();

  IpcClientApi api = IpcClientApi::Library();
  uint32_t reconnect_period_ms = kReconnectPeriodMs;
  // ORVANE_IPC_RECONNECT_MS's text when ForHost did not take it; Init logs one warning.
  std::string rejected_reconnect_period;
  // Reconnect ticks that find a connect needed; the one after the last ends the process.
  uint32_t max_reconnect_attempts = kMaxReconnectAttempts;
  // How the process ends after too many attempts; empty: zvt::CToolUtil::Terminate, which
  // does not return.
  std::function<void()> terminate;
  // The largest envelope SendIpcMsg/SendIpcMsgEx hand to the library: the transport's
  // largest frame (at most INT_MAX is used). A larger one is refused whole rather than cut.
  size_t max_envelope_size = zvt::kIpcMaxPayloadSize;
  // The dispatcher's pacing, first handler id and byte bound.
  IpcMsgHandlerMgrOptions dispatcher;
  // Starts the dispatcher thread; empty: CIpcMsgHandlerMgr::Start. A test makes it fail as
  // a refused thread would.
  std::function<bool(CIpcMsgHandlerMgr&)> start_dispatcher;
};

// Reads a reconnect period in milliseconds: digits only, kMinReconnectPeriodMs..
// kMaxReconnectPeriodMs. False (and `ms` unchanged) for anything else.
bool ParseReconnectPeriod(const char* text, uint32_t& ms);

class CIpcServiceImpl final : public IIpcService, public zvt::CTimerEvent {
 public:
  static constexpr const char kFirstServerName[] =
      "Corvex-<Guid(3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513)>";
  static constexpr const char kSecondServerName[] =
      "Corvex_Guid_3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513";
  static constexpr const char kDisconnectEnvelope[] =
      R"({"type":"IPC_DISCONNECT","data":{"ipc_state":"disconnect"}})";

  // The process's instance, with the real library and periods. Never null.
  static CIpcServiceImpl* GetInstance();

  explicit CIpcServiceImpl(IpcServiceOptions options = IpcServiceOptions());

  const char* GetName() override { return orvane::kIpcServiceName; }

  // Starts the dispatcher (false at once, without any library call, when it cannot), hands
  // the library the client name and the callbacks, and starts the reconnect timer once. True
  // when the library accepted the configuration; the timer runs either way.
  bool Init(const char* client_name) override;
  // Tries both server names in order. True when one of them answered 0.
  bool Connect() override;
  // Both refuse (false, one line at level 2, nothing sent) an envelope larger than
  // max_envelope_size and texts that are not UTF-8 where they become JSON strings. SendIpcMsg
  // leaves "data" out when the data text is not JSON or fails zvt::ParseCheckedJson's checks
  // (nested deeper than zvt::kMaxJsonDepth - 1, so that the envelope stays within the limit;
  // bytes after the value; bad UTF-8; a number beyond a double), logging the latter at level
  // 3. Numbers are copied as the caller wrote them.
  bool SendIpcMsg(const std::string& type, const std::string& data, bool raw_msg) override;
  bool SendIpcMsgEx(const std::string& type, const std::string& data,
                    const std::map<std::string, std::string>& extra, bool raw_msg) override;
  void PushRecvData(const char* data, int len) override;
  uint64_t AddMsgHandler(IIpcMsgHandler* handler) override;
  bool RemoveMsgHandler(uint64_t id) override;
  // Both record (or erase) the names in the table of `is_black` before sending the request,
  // so a refused request is still replayed on the next connect. An empty name aborts.
  bool RegIpcMsg(const std::list<std::string>& types, const std::list<std::string>& clients,
                 bool is_black, int qps) override;
  bool UnRegIpcMsg(const std::list<std::string>& types, const std::list<std::string>& clients,
                   bool is_black) override;

  // The reconnect tick.
  void OnTimer(uint64_t id) override;

  // The library's callbacks (the plain functions given to the library forward here on the
  // process's instance).
  void OnIpcConnected();
  void OnIpcDisconnected();
  void OnIpcRecv(const char* data, int len);
  void OnIpcLog(const char* line);

  // The reconnect timer's id, 0 before Init.
  uint64_t ReconnectTimerIdForTesting() const { return reconnect_timer_id_.load(); }
  // Bytes of message text the dispatcher holds now.
  size_t DispatcherHeldBytesForTesting() { return dispatcher_.HeldBytes(); }
  // How many receive callbacks wait for room in the dispatcher now.
  size_t DispatcherWaitingPushesForTesting() { return dispatcher_.WaitingPushesForTesting(); }

 private:
  enum RegistrationKind : uint32_t { kMessageType = 0, kClientName = 1 };
  struct Registration {
    uint32_t kind;
    int32_t qps;
  };
  // By name, byte-wise order. A type and a client of the same text share one entry.
  using RegistrationTable = std::map<std::string, Registration>;

  ~CIpcServiceImpl() override;

  RegistrationTable& TableOf(bool is_black) { return is_black ? black_table_ : white_table_; }
  // Sends one registration request; `qps` is left out when negative. True when the library
  // took it.
  bool RegIpcMsgPri(const std::list<std::string>& types, const std::list<std::string>& clients,
                    bool is_black, bool is_reg, int qps);
  // Under registration_mutex_: one request per distinct qps of `table`, ascending.
  void RegIpcMsgOnConnected(const RegistrationTable& table, bool is_black);
  // Hands a finished envelope to the library, or refuses it (false and a line) when it is
  // larger than max_envelope_size.
  bool SendEnvelope(const std::string& type, const char* text, size_t size);

  // Constant after construction
  const IpcServiceOptions options_;

  // Re-entrant; guards the tables and the sending of registration requests.
  zvt::CMutexUtil registration_mutex_;
  // Written by the library's callbacks, read by the timer; atomics, so a read is at worst
  // stale by one event.
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> reconnect_timer_id_{0};
  std::atomic<uint32_t> reconnect_attempts_{0};
  CIpcMsgHandlerMgr dispatcher_;
  RegistrationTable black_table_ ZVT_GUARDED_BY(registration_mutex_);
  RegistrationTable white_table_ ZVT_GUARDED_BY(registration_mutex_);
};

// Files the process's instance under "ipc_service" in `registry` unless a service of that name
// is there. True when it is registered afterwards.
bool RegisterIpcService(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_IPC_IPC_SERVICE_IMPL_H_
