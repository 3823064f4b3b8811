#include "ipc_msg_handler_mgr.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "host_facts.h"
#include "log_quote.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/json_check.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {
constexpr const char* kLogTag = source_tag::kIpcMsgHandlerMgr;
constexpr const char kThreadName[] = "ipc_msg_handler_mgr";

// A peer's text as log lines quote it (bounded, control bytes and non-UTF-8 bytes escaped).
std::string QuotePeerText(const std::string& text) {
  return orvane::QuoteForLog(text, CIpcMsgHandlerMgr::kLogQuoteLimit);
}
}  // namespace

CIpcMsgHandlerMgr::CIpcMsgHandlerMgr(IpcMsgHandlerMgrOptions options)
    : options_(std::move(options)), next_handler_id_(options_.first_handler_id) {}

CIpcMsgHandlerMgr::~CIpcMsgHandlerMgr() { Stop(); }

bool CIpcMsgHandlerMgr::Start() {
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    running_ = true;
  }
  if (IsThreadRunning()) return true;
  if (startThread()) return true;
  // No thread drains the queue: a receive thread must not wait for room.
  zvt::CMutexLockUtil lock(&queue_mutex_);
  running_ = false;
  return false;
}

void CIpcMsgHandlerMgr::Stop() {
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    running_ = false;
  }
  queue_changed_.Broadcast();
  room_made_.Broadcast();  // a receive thread waiting for room queues its message and returns
  waitForThreadFinish();
}

void CIpcMsgHandlerMgr::PushMsg(std::string msg) {
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    held_bytes_ += msg.size();
    queue_.push_back(std::move(msg));
  }
  queue_changed_.Signal();
}

void CIpcMsgHandlerMgr::PushReceivedMsg(std::string msg) {
  {
    zvt::CCondVarLockUtil lock(&queue_mutex_, &room_made_);
    // Only a running dispatcher makes room; its own thread must never wait for itself.
    while (running_ && held_bytes_ > 0 && held_bytes_ + msg.size() > options_.max_held_bytes &&
           std::this_thread::get_id() != dispatcher_thread_) {
      ++waiting_pushes_;
      lock.Wait();
      --waiting_pushes_;
    }
    held_bytes_ += msg.size();
    queue_.push_back(std::move(msg));
  }
  queue_changed_.Signal();
}

size_t CIpcMsgHandlerMgr::HeldBytes() {
  zvt::CMutexLockUtil lock(&queue_mutex_);
  return held_bytes_;
}

size_t CIpcMsgHandlerMgr::WaitingPushesForTesting() {
  zvt::CMutexLockUtil lock(&queue_mutex_);
  return waiting_pushes_;
}

uint64_t CIpcMsgHandlerMgr::AddHandler(IIpcMsgHandler* handler) {
  zvt::CMutexLockUtil lock(&handler_mutex_);
  const uint64_t id = AllocateHandlerId(handlers_, &next_handler_id_);
  if (id != 0) handlers_[id] = handler;
  return id;
}

bool CIpcMsgHandlerMgr::RemoveHandler(uint64_t id) {
  zvt::CMutexLockUtil lock(&handler_mutex_);
  handlers_.erase(id);
  return true;
}

uint64_t CIpcMsgHandlerMgr::AllocateHandlerId(const HandlerTable& taken, uint64_t* next_id) {
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
    if (*next_id == 0) *next_id = 1;  // the counter wrapped; 0 means "none"
    const uint64_t candidate = (*next_id)++;
    if (taken.find(candidate) == taken.end()) return candidate;
  }
  return 0;
}

void CIpcMsgHandlerMgr::run() {
  ServiceLogText(orvane::kLogInfo, kLogTag, __LINE__, "CIpcMsgHandlerMgr::run Enter");
  zvt::CThreadUtil::SetThreadName(kThreadName);
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    dispatcher_thread_ = std::this_thread::get_id();
  }
  while (WaitForMessages()) {
    DispatchOnePass();
    // Every pass here handled messages: the pause keeps the pace at five per pass, also for
    // messages that arrive while the pass runs.
    PauseAfterPass();
  }
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    dispatcher_thread_ = std::thread::id();
  }
  ServiceLogText(orvane::kLogInfo, kLogTag, __LINE__, "CIpcMsgHandlerMgr::run Exit");
}

bool CIpcMsgHandlerMgr::WaitForMessages() {
  zvt::CCondVarLockUtil lock(&queue_mutex_, &queue_changed_);
  while (running_ && queue_.empty()) lock.Wait();
  return running_;
}

void CIpcMsgHandlerMgr::PauseAfterPass() {
  if (options_.pass_pause) {
    options_.pass_pause();
    return;
  }
  // Waits out the whole pause, whatever PushMsg signals meanwhile; only Stop ends it early.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.pass_pause_ms);
  zvt::CCondVarLockUtil lock(&queue_mutex_, &queue_changed_);
  while (running_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    lock.Wait(left.count());
  }
}

void CIpcMsgHandlerMgr::DispatchOnePass() {
  std::list<std::string> batch;
  {
    zvt::CMutexLockUtil lock(&queue_mutex_);
    auto end = queue_.begin();
    for (size_t taken = 0; end != queue_.end() && taken < kMaxMessagesPerPass; ++taken) ++end;
    batch.splice(batch.end(), queue_, queue_.begin(), end);
  }
  size_t largest = 0;
  size_t batch_bytes = 0;
  for (std::string& msg : batch) {
    largest = std::max(largest, msg.size());
    batch_bytes += msg.size();
    // Handed over: the text is parsed in place and freed as soon as it has been offered.
    DispatchMsg(std::move(msg));
  }
  batch.clear();
  {
    // The pass's texts are freed: a receive thread waiting for room may go on.
    zvt::CMutexLockUtil lock(&queue_mutex_);
    held_bytes_ -= batch_bytes;
  }
  room_made_.Broadcast();
  // The text, its copies and its parsed documents are freed now, but the allocator keeps the
  // memory of one large message unless asked to give it back.
  if (largest >= kLargeMessageSize) zvt::CToolUtil::ReleaseFreeHeapMemory();
}

bool CIpcMsgHandlerMgr::OfferTo(uint64_t id, IIpcMsgHandler* handler, const std::string& type,
                                const rapidjson::Value& value) {
  // A plugin's exception must not end the dispatcher thread (and with it the process). A
  // handler that threw has not consumed the message, so the next handler still sees it.
  try {
    return handler->OnIpcMessage(type, value);
  } catch (const std::exception& error) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "CIpcMsgHandlerMgr handler %llu threw on message type %s: %s",
               static_cast<unsigned long long>(id), QuotePeerText(type).c_str(), error.what());
  } catch (...) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "CIpcMsgHandlerMgr handler %llu threw on message type %s: unknown exception",
               static_cast<unsigned long long>(id), QuotePeerText(type).c_str());
  }
  return false;
}

void CIpcMsgHandlerMgr::DispatchMsg(std::string msg) {
  // The envelope is read in place, so parsing holds the text and the document and nothing
  // more; the text is freed as soon as the document is built. Reading in place changes the
  // text, so the start that a log line quotes is kept aside first.
  const size_t total_size = msg.size();
  const std::string quoted_start = msg.substr(0, kLogQuoteLimit);
  auto quoted_msg = [&quoted_start, total_size] {
    std::string quoted = QuotePeerText(quoted_start);
    if (total_size > quoted_start.size()) {
      quoted += " ... (" + std::to_string(total_size) + " bytes)";
    }
    return quoted;
  };
  const size_t start = zvt::Utf8BomBytesAtStart(msg);
  rapidjson::Document envelope;
  const zvt::JsonCheck check =
      zvt::ParseCheckedJsonInPlace(&msg[start], msg.size() - start, envelope);
  std::string().swap(msg);
  if (check != zvt::JsonCheck::kOk || !envelope.IsObject()) {
    if (check == zvt::JsonCheck::kOk || check == zvt::JsonCheck::kSyntaxError) {
      ServiceLog(orvane::kLogError, kLogTag, __LINE__,
                 "CIpcMsgHandlerMgr ipc message format error. msg:%s", quoted_msg().c_str());
    } else {
      ServiceLog(orvane::kLogError, kLogTag, __LINE__,
                 "CIpcMsgHandlerMgr ipc message format error. msg:%s (%s)", quoted_msg().c_str(),
                 zvt::JsonCheckText(check));
    }
    return;
  }
  const auto type_member = envelope.FindMember("type");
  if (type_member == envelope.MemberEnd() || !type_member->value.IsString()) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "CIpcMsgHandlerMgr field 'type' not found. msg:%s", quoted_msg().c_str());
    return;
  }
  const std::string type(type_member->value.GetString(), type_member->value.GetStringLength());
  const auto data_member = envelope.FindMember("data");
  if (data_member == envelope.MemberEnd() ||
      !(data_member->value.IsObject() || data_member->value.IsString())) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__, "CIpcMsgHandlerMgr field 'data' error. msg:%s",
               quoted_msg().c_str());
    return;
  }
  ServiceLog(orvane::kLogInfo, kLogTag, __LINE__, "recvmsg: %s", QuotePeerText(type).c_str());

  rapidjson::Value& data = data_member->value;
  // A data string is parsed only once a handler is about to see it; its document lives for
  // the whole offering. The string's text, owned by the envelope and read by nothing else, is
  // parsed in place.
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
      if (value == nullptr && !ParseDataText(type, data, data_document)) return;
      if (value == nullptr) value = &data_document;
      if (OfferTo(id, handler, type, *value)) return;
    }
    entry = handlers_.upper_bound(id);
  }
}

bool CIpcMsgHandlerMgr::ParseDataText(const std::string& type, rapidjson::Value& data,
                                      rapidjson::Document& document) {
  // The value sits one level inside the envelope, so it gets one level less. The string is a
  // copy the envelope's allocator made (NUL-terminated), writable.
  char* text = const_cast<char*>(data.GetString());
  const zvt::JsonCheck check =
      zvt::ParseCheckedJsonInPlace(text, data.GetStringLength(), document, zvt::kMaxJsonDepth - 1);
  if (check == zvt::JsonCheck::kOk) return true;
  // Text that is simply not JSON is dropped without a line, as it always was; text refused by
  // one of the limits is worth one.
  if (check != zvt::JsonCheck::kSyntaxError) {
    ServiceLog(orvane::kLogError, kLogTag, __LINE__,
               "CIpcMsgHandlerMgr data text refused (%s). type:%s", zvt::JsonCheckText(check),
               QuotePeerText(type).c_str());
  }
  return false;
}

}  // namespace orvane
