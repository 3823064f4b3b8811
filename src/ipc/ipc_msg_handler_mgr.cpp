#include "ipc_msg_handler_mgr.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <exception>
#include <utility>

#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/tool_util.h"

namespace {
constexpr const char kLogTag[] = "src/ipc_msg_handler_mgr";
constexpr const char kThreadName[] = "ipc_msg_handler_mgr";
}  // namespace

namespace orvane {
size_t SkipUtf8ByteOrderMark(const std::string& text) {
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  size_t offset = 0;
  for (unsigned char byte : kBom) {
    if (offset < text.size() && static_cast<unsigned char>(text[offset]) == byte) ++offset;
  }
  return offset;
}

void ParseJsonExactly(const char* data, size_t size, rapidjson::Document& document) {
  rapidjson::MemoryStream stream(data, size);
  document.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(stream);
}
}  // namespace orvane

void CIpcMsgHandlerMgr::SleepBetweenPasses() { zvt::CToolUtil::msleep(kPassPauseMs); }

CIpcMsgHandlerMgr::CIpcMsgHandlerMgr(PassPause pause) : pause_(std::move(pause)) {}

CIpcMsgHandlerMgr::~CIpcMsgHandlerMgr() { Stop(); }

bool CIpcMsgHandlerMgr::Start() {
  running_.store(true);
  if (IsThreadRunning()) return true;
  return startThread();
}

void CIpcMsgHandlerMgr::Stop() {
  running_.store(false);
  waitForThreadFinish();
}

void CIpcMsgHandlerMgr::PushMsg(const std::string& msg) {
  zvt::CMutexLockUtil lock(&queue_mutex_);
  queue_.push_back(msg);
}

uint64_t CIpcMsgHandlerMgr::AddHandler(IIpcMsgHandler* handler) {
  zvt::CMutexLockUtil lock(&handler_mutex_);
  const uint64_t id = AllocateHandlerId();
  if (id != 0) handlers_[id] = handler;
  return id;
}

bool CIpcMsgHandlerMgr::RemoveHandler(uint64_t id) {
  zvt::CMutexLockUtil lock(&handler_mutex_);
  handlers_.erase(id);
  return true;
}

void CIpcMsgHandlerMgr::SetNextHandlerIdForTesting(uint64_t id) {
  zvt::CMutexLockUtil lock(&handler_mutex_);
  next_handler_id_ = id;
}

uint64_t CIpcMsgHandlerMgr::AllocateHandlerId() {
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
    if (next_handler_id_ == 0) next_handler_id_ = 1;  // the counter wrapped; 0 means "none"
    const uint64_t candidate = next_handler_id_++;
    if (handlers_.find(candidate) == handlers_.end()) return candidate;
  }
  return 0;
}

void CIpcMsgHandlerMgr::run() {
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, false, "CIpcMsgHandlerMgr::run Enter");
  zvt::CThreadUtil::SetThreadName(kThreadName);
  while (running_.load()) {
    DispatchOnePass();
    pause_();
  }
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, false, "CIpcMsgHandlerMgr::run Exit");
}

void CIpcMsgHandlerMgr::DispatchOnePass() {
  std::list<std::string> batch;
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    auto end = queue_.begin();
    for (size_t taken = 0; end != queue_.end() && taken < kMaxMessagesPerPass; ++taken) ++end;
    batch.splice(batch.end(), queue_, queue_.begin(), end);
  }
  for (const std::string& msg : batch) DispatchMsg(msg);
}

bool CIpcMsgHandlerMgr::OfferTo(uint64_t id, IIpcMsgHandler* handler, const std::string& type,
                                const rapidjson::Value& value) {
  // A plugin's exception must not end the dispatcher thread (and with it the process). A
  // handler that threw has not consumed the message, so the next handler still sees it.
  try {
    return handler->OnIpcMessage(type, value);
  } catch (const std::exception& error) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, true,
               "CIpcMsgHandlerMgr handler %llu threw on message type %s: %s",
               static_cast<unsigned long long>(id), type.c_str(), error.what());
  } catch (...) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, true,
               "CIpcMsgHandlerMgr handler %llu threw on message type %s: unknown exception",
               static_cast<unsigned long long>(id), type.c_str());
  }
  return false;
}

void CIpcMsgHandlerMgr::DispatchMsg(const std::string& msg) {
  const size_t start = orvane::SkipUtf8ByteOrderMark(msg);
  rapidjson::Document envelope;
  orvane::ParseJsonExactly(msg.data() + start, msg.size() - start, envelope);
  if (envelope.HasParseError() || !envelope.IsObject()) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, true,
               "CIpcMsgHandlerMgr ipc message format error. msg:%s", msg.c_str());
    return;
  }
  const auto type_member = envelope.FindMember("type");
  if (type_member == envelope.MemberEnd() || !type_member->value.IsString()) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, true,
               "CIpcMsgHandlerMgr field 'type' not found. msg:%s", msg.c_str());
    return;
  }
  const std::string type(type_member->value.GetString(), type_member->value.GetStringLength());
  const auto data_member = envelope.FindMember("data");
  if (data_member == envelope.MemberEnd() ||
      !(data_member->value.IsObject() || data_member->value.IsString())) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, true,
               "CIpcMsgHandlerMgr field 'data' error. msg:%s", msg.c_str());
    return;
  }
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, true, "recvmsg: %s", type.c_str());

  const rapidjson::Value& data = data_member->value;
  // A data string is parsed only once a handler is about to see it; its document lives for
  // the whole offering.
  rapidjson::Document data_document;
  const rapidjson::Value* value = data.IsObject() ? &data : nullptr;

  zvt::CMutexLockUtil lock(&handler_mutex_);
  if (handlers_.empty()) return;
  // The walk never keeps an iterator across a handler call: the handler may add or remove
  // entries (itself included) on this thread, so after each call the walk looks the next id
  // up afresh. Handlers added during the offering get ids above `last_id` and first see the
  // next message; this also keeps a handler that re-adds itself from looping forever.
  const uint64_t last_id = handlers_.rbegin()->first;
  auto entry = handlers_.begin();
  while (entry != handlers_.end() && entry->first <= last_id) {
    const uint64_t id = entry->first;
    IIpcMsgHandler* handler = entry->second;
    if (handler != nullptr) {
      if (value == nullptr) {
        orvane::ParseJsonExactly(data.GetString(), data.GetStringLength(), data_document);
        if (data_document.HasParseError()) return;  // dropped without a log line
        value = &data_document;
      }
      if (OfferTo(id, handler, type, *value)) return;
    }
    entry = handlers_.upper_bound(id);
  }
}
