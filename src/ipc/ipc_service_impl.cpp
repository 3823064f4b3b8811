#include "ipc_service_impl.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "exit_status.h"
#include "host_facts.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/env_util.h"
#include "zvt/json_check.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kLogTag = source_tag::kIpcService;
constexpr uint32_t kEndlessRepeat = 0xFFFFFFFF;
constexpr const char kProtocolClientName[] = "protocol_ipc_client";

// The library's callbacks carry no context: they reach the process's instance.
void IpcRecvThunk(const char* data, int len) {
  CIpcServiceImpl::GetInstance()->OnIpcRecv(data, len);
}
void IpcConnectedThunk() { CIpcServiceImpl::GetInstance()->OnIpcConnected(); }
void IpcDisconnectedThunk() { CIpcServiceImpl::GetInstance()->OnIpcDisconnected(); }
void IpcLogThunk(const char* line) { CIpcServiceImpl::GetInstance()->OnIpcLog(line); }

rapidjson::Value JsonString(const std::string& text, rapidjson::Document::AllocatorType& alloc) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), alloc);
}

// SendIpcMsg's envelope buffer: one per thread, kept between messages while its capacity
// stays within kKeptCapacity, so a steady sender allocates nothing. A send made on the
// thread while its buffer is in use (from a log line written on the way) gets a buffer of
// its own.
class EnvelopeBuffer {
 public:
  EnvelopeBuffer() : slot_(ThreadSlot()), mine_(!slot_.busy) { slot_.busy = true; }
  ~EnvelopeBuffer() {
    if (!mine_) return;
    slot_.busy = false;
    if (slot_.text.capacity() > kKeptCapacity) std::string().swap(slot_.text);
  }
  EnvelopeBuffer(const EnvelopeBuffer&) = delete;
  EnvelopeBuffer& operator=(const EnvelopeBuffer&) = delete;

  std::string& text() { return mine_ ? slot_.text : own_; }

 private:
  static constexpr size_t kKeptCapacity = size_t{64} * 1024;
  struct Slot {
    std::string text;
    bool busy = false;
  };
  static Slot& ThreadSlot() {
    thread_local Slot slot;
    return slot;
  }

  Slot& slot_;
  const bool mine_;
  std::string own_;
};

// The compact text of `document`.
std::string WriteCompact(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

IpcServiceOptions WithDefaults(IpcServiceOptions options) {
  // Lengths go to the library as int and to the JSON writer as 32 bits.
  options.max_envelope_size =
      std::min(options.max_envelope_size, static_cast<size_t>(std::numeric_limits<int>::max()));
  // Giving up is not an orderly end: the status tells the agent that the connection failed.
  if (!options.terminate) {
    options.terminate = [] { zvt::CToolUtil::Terminate(orvane::kIpcGaveUpExitCode); };
  }
  if (!options.start_dispatcher) {
    options.start_dispatcher = [](CIpcMsgHandlerMgr& dispatcher) { return dispatcher.Start(); };
  }
  return options;
}

}  // namespace

bool ParseReconnectPeriod(const char* text, uint32_t& ms) {
  if (text == nullptr || *text == '\0') return false;
  uint32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > IpcServiceOptions::kMaxReconnectPeriodMs) return false;
  }
  if (value < IpcServiceOptions::kMinReconnectPeriodMs) return false;
  ms = value;
  return true;
}

IpcServiceOptions IpcServiceOptions::ForHost() {
  IpcServiceOptions options;
  // Read once, while the process's instance is built.
  std::string text;
  if (zvt::CEnvUtil::GetSetting(kReconnectVariable, &text) &&
      !ParseReconnectPeriod(text.c_str(), options.reconnect_period_ms)) {
    options.rejected_reconnect_period = text;
  }
  return options;
}

IpcClientApi IpcClientApi::Library() {
  IpcClientApi api;
  api.set_log_callback = &SetLogCallback;
  api.init_client = &InitIpcClient;
  api.connect_server = &ConnectIpcServer;
  api.need_connect = &IsIpcClientNeedConnect;
  api.send_data = &IpcSendData;
  api.reg_data = &IpcRegData;
  api.free_client = &FreeIpcClient;
  return api;
}

CIpcServiceImpl* CIpcServiceImpl::GetInstance() {
  // The extra reference keeps the registry's (or anyone's) last Release from deleting an
  // object that was never allocated with new.
  static CIpcServiceImpl* const instance = [] {
    static CIpcServiceImpl object(IpcServiceOptions::ForHost());
    object.AddRef();
    return &object;
  }();
  return instance;
}

CIpcServiceImpl::CIpcServiceImpl(IpcServiceOptions options)
    : options_(WithDefaults(std::move(options))), dispatcher_(options_.dispatcher) {}

CIpcServiceImpl::~CIpcServiceImpl() {
  // Kills the reconnect timer and waits for a running OnTimer, which uses the members below.
  killAllTimers();
  options_.api.free_client();
  dispatcher_.Stop();
}

bool CIpcServiceImpl::Init(const char* client_name) {
  if (!options_.start_dispatcher(dispatcher_)) return false;

  const char* name = client_name != nullptr ? client_name : "";
  IpcClientConfig config{};
  config.size = sizeof(IpcClientConfig);
  config.reserved = 0;
  config.client_name = name;
  config.client_name_len = static_cast<uint32_t>(std::strlen(name));
  config.on_recv = &IpcRecvThunk;
  config.on_disconnected = &IpcDisconnectedThunk;
  config.on_connected = &IpcConnectedThunk;

  options_.api.set_log_callback(&IpcLogThunk);
  const int status = options_.api.init_client(&config);
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, "Ipc init: %d", status);

  if (reconnect_timer_id_.load() == 0) {
    if (!options_.rejected_reconnect_period.empty()) {
      ServiceLog(orvane::kLogWarning, kLogTag, __LINE__,
                 "%s=\"%.64s\" ignored (a whole number of ms from %u to %u); reconnecting every "
                 "%u ms",
                 IpcServiceOptions::kReconnectVariable, options_.rejected_reconnect_period.c_str(),
                 IpcServiceOptions::kMinReconnectPeriodMs, IpcServiceOptions::kMaxReconnectPeriodMs,
                 options_.reconnect_period_ms);
    }
    reconnect_timer_id_.store(startTimer(options_.reconnect_period_ms, kEndlessRepeat));
  }
  return status == 0;
}

bool CIpcServiceImpl::Connect() {
  int state = options_.api.connect_server(kFirstServerName);
  if (state != 0) state = options_.api.connect_server(kSecondServerName);
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, "Connect Morvik ipc server return state is %d",
             state);
  return state == 0;
}

void CIpcServiceImpl::OnTimer(uint64_t id) {
  if (id != reconnect_timer_id_.load() || connected_.load()) return;
  if (!options_.api.need_connect()) return;
  ServiceLogText(orvane::kLogWarning, kLogTag, __LINE__, "try connect morvik...");
  if (++reconnect_attempts_ > options_.max_reconnect_attempts) {
    ServiceLogText(orvane::kLogWarning, kLogTag, __LINE__, "try connec maxcnt:exit");
    options_.terminate();
    return;
  }
  Connect();
}

void CIpcServiceImpl::OnIpcConnected() {
  if (connected_.exchange(true)) return;
  ServiceLogText(orvane::kLogInfo, kLogTag, __LINE__, "morvik connected");
  reconnect_attempts_.store(0);

  zvt::CMutexLockUtil lock(&registration_mutex_);
  RegIpcMsgOnConnected(black_table_, true);
  RegIpcMsgOnConnected(white_table_, false);
  UnRegIpcMsg({}, {kProtocolClientName}, false);
}

void CIpcServiceImpl::OnIpcDisconnected() {
  if (connected_.load()) {
    ServiceLogText(orvane::kLogInfo, kLogTag, __LINE__, "morvik disconnected.");
    // Through the queue, so handlers learn of the loss in order with the agent's messages.
    dispatcher_.PushMsg(kDisconnectEnvelope);
  }
  connected_.store(false);
}

void CIpcServiceImpl::OnIpcRecv(const char* data, int len) {
  if (data == nullptr || len <= 0) {
    dispatcher_.PushReceivedMsg(std::string());
    return;
  }
  // Waits while the dispatcher holds its byte bound: the library's receive thread stops
  // reading, and the agent feels it through the socket.
  dispatcher_.PushReceivedMsg(std::string(data, static_cast<size_t>(len)));
}

void CIpcServiceImpl::OnIpcLog(const char* line) {
  // Literal: the library's lines may contain '%'.
  ServiceLogText(orvane::kLogInfo, kLogTag, __LINE__, line != nullptr ? line : "");
}

bool CIpcServiceImpl::SendIpcMsg(const std::string& type, const std::string& data, bool raw_msg) {
  // Checked before anything is built: a text larger than a frame cannot fit in the envelope,
  // and the JSON writer takes lengths as 32 bits.
  if (type.size() > options_.max_envelope_size || data.size() > options_.max_envelope_size) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "SendIpcMsg %.64s: refused, %zu bytes of data cannot fit in one frame", type.c_str(),
               data.size());
    return false;
  }
  if (!zvt::IsValidUtf8(type.data(), type.size())) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, "SendIpcMsg: refused, the type is not UTF-8");
    return false;
  }
  // The envelope is written in one pass into one buffer per thread, without building a
  // document: the data text is checked and copied straight behind "data":, and that member is
  // taken back out when the text does not pass or is null.
  EnvelopeBuffer buffer;
  std::string& text = buffer.text();
  text.assign("{\"type\":");
  zvt::AppendJsonString(type.data(), type.size(), &text);
  const size_t before_data = text.size();
  text.append(",\"data\":");
  const size_t value_start = text.size();
  // One level is the envelope's, so the whole envelope stays within the limit a peer
  // applies. A text that passes is UTF-8 throughout (the BOM, the strings, the ASCII between
  // them), which s2s_utf8 leaves unchanged: only a text that does not pass and is not UTF-8
  // is converted and checked again.
  auto append_data = [&text](const std::string& utf8) {
    const size_t start = zvt::Utf8BomBytesAtStart(utf8);
    return zvt::AppendCheckedJson(utf8.data() + start, utf8.size() - start, &text,
                                  zvt::kMaxJsonDepth - 1);
  };
  zvt::JsonCheck check = append_data(data);
  if (check != zvt::JsonCheck::kOk && !zvt::IsValidUtf8(data.data(), data.size())) {
    check = append_data(zvt::CStringUtil::s2s_utf8(data));
  }
  bool keep_data = check == zvt::JsonCheck::kOk;
  if (keep_data) {
    keep_data = !(text.size() - value_start == 4 && text.compare(value_start, 4, "null") == 0);
  } else if (check != zvt::JsonCheck::kSyntaxError) {
    ServiceLog(orvane::kLogWarning, kLogTag, __LINE__, "SendIpcMsg %.64s: data left out (%s)",
               type.c_str(), zvt::JsonCheckText(check));
  }
  if (!keep_data) text.resize(before_data);
  if (raw_msg) text.append(",\"raw_msg\":true");
  text.push_back('}');
  return SendEnvelope(type, text.data(), text.size());
}

bool CIpcServiceImpl::SendIpcMsgEx(const std::string& type, const std::string& data,
                                   const std::map<std::string, std::string>& extra, bool raw_msg) {
  // Every text becomes a JSON string; each must fit a frame (the writer takes 32-bit lengths)
  // and be UTF-8, or the frame would not be JSON text.
  size_t total = type.size() + data.size();
  bool utf8_texts = zvt::IsValidUtf8(type.data(), type.size());
  for (const auto& [name, value] : extra) {
    total += name.size() + value.size();
    utf8_texts = utf8_texts && zvt::IsValidUtf8(name.data(), name.size()) &&
                 zvt::IsValidUtf8(value.data(), value.size());
  }
  if (total > options_.max_envelope_size) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "SendIpcMsgEx %.64s: refused, %zu bytes of text cannot fit in one frame",
               type.c_str(), total);
    return false;
  }
  const std::string utf8 = zvt::CStringUtil::s2s_utf8(data);
  if (!utf8_texts || !zvt::IsValidUtf8(utf8.data(), utf8.size())) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "SendIpcMsgEx %.64s: refused, a text is not UTF-8", type.c_str());
    return false;
  }
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  auto write_string = [&writer](const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("type");
  write_string(type);
  writer.Key("data");
  write_string(utf8);
  if (raw_msg) {
    writer.Key("raw_msg");
    writer.Bool(true);
  }
  // Extra members after the three, in the map's order, with no check against the names above.
  for (const auto& [name, value] : extra) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    write_string(value);
  }
  writer.EndObject();
  return SendEnvelope(type, text.GetString(), text.GetSize());
}

bool CIpcServiceImpl::SendEnvelope(const std::string& type, const char* text, size_t size) {
  // Escaping can make an envelope several times longer than its texts.
  if (size > options_.max_envelope_size) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "Send %.64s: refused, the envelope of %zu bytes is larger than a frame (%zu)",
               type.c_str(), size, options_.max_envelope_size);
    return false;
  }
  return options_.api.send_data(text, static_cast<int>(size)) == 0;
}

void CIpcServiceImpl::PushRecvData(const char* data, int len) { OnIpcRecv(data, len); }

uint64_t CIpcServiceImpl::AddMsgHandler(IIpcMsgHandler* handler) {
  return dispatcher_.AddHandler(handler);
}

bool CIpcServiceImpl::RemoveMsgHandler(uint64_t id) { return dispatcher_.RemoveHandler(id); }

bool CIpcServiceImpl::RegIpcMsg(const std::list<std::string>& types,
                                const std::list<std::string>& clients, bool is_black, int qps) {
  zvt::CMutexLockUtil lock(&registration_mutex_);
  RegistrationTable& table = TableOf(is_black);
  for (auto it = types.begin(); it != types.end(); ++it) {
    ORVANE_SERVICE_CHECK(it->size() > 0, kLogTag);
    table[*it] = Registration{kMessageType, qps};
  }
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    ORVANE_SERVICE_CHECK(it->size() > 0, kLogTag);
    table[*it] = Registration{kClientName, qps};
  }
  return RegIpcMsgPri(types, clients, is_black, true, qps);
}

bool CIpcServiceImpl::UnRegIpcMsg(const std::list<std::string>& types,
                                  const std::list<std::string>& clients, bool is_black) {
  zvt::CMutexLockUtil lock(&registration_mutex_);
  RegistrationTable& table = TableOf(is_black);
  for (auto it = types.begin(); it != types.end(); ++it) {
    ORVANE_SERVICE_CHECK(it->size() > 0, kLogTag);
    table.erase(*it);
  }
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    ORVANE_SERVICE_CHECK(it->size() > 0, kLogTag);
    table.erase(*it);
  }
  return RegIpcMsgPri(types, clients, is_black, false, -1);
}

bool CIpcServiceImpl::RegIpcMsgPri(const std::list<std::string>& types,
                                   const std::list<std::string>& clients, bool is_black,
                                   bool is_reg, int qps) {
  rapidjson::Document body(rapidjson::kObjectType);
  auto& alloc = body.GetAllocator();
  body.AddMember("is_black", is_black, alloc);
  body.AddMember("is_reg", is_reg, alloc);
  rapidjson::Value client_list(rapidjson::kArrayType);
  for (const std::string& client : clients) client_list.PushBack(JsonString(client, alloc), alloc);
  rapidjson::Value type_list(rapidjson::kArrayType);
  for (const std::string& type : types) type_list.PushBack(JsonString(type, alloc), alloc);
  body.AddMember("client_list", client_list, alloc);
  body.AddMember("type_list", type_list, alloc);
  if (qps >= 0) body.AddMember("qps", qps, alloc);

  const std::string text = WriteCompact(body);
  return options_.api.reg_data(text.data(), static_cast<int>(text.size())) == 0;
}

void CIpcServiceImpl::RegIpcMsgOnConnected(const RegistrationTable& table, bool is_black) {
  std::set<int32_t> qps_values;
  for (const auto& entry : table) qps_values.insert(entry.second.qps);
  for (const int32_t qps : qps_values) {
    std::list<std::string> list_type;
    std::list<std::string> list_client;
    for (const auto& [name, registration] : table) {
      if (registration.qps != qps) continue;
      (registration.kind == kMessageType ? list_type : list_client).push_back(name);
    }
    // The condition's text is part of the abort line, spacing included.
    // clang-format off
    ORVANE_SERVICE_CHECK(list_type.size() > 0 || list_client.size() >0, kLogTag);
    // clang-format on
    if (!RegIpcMsgPri(list_type, list_client, is_black, true, qps)) {
      ServiceLogText(orvane::kLogError, kLogTag, __LINE__,
                     "CIpcServiceImpl::RegIpcMsgOnConnected RegIpcMsgPri failed!");
    }
  }
}

bool RegisterIpcService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kIpcServiceName)) return true;
  RefPtr<IService> service(CIpcServiceImpl::GetInstance());
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
