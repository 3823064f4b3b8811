// CIpcMsgHandlerMgr: the dispatcher of the agent's messages.
//
//   CIpcMsgHandlerMgr dispatcher;
//   uint64_t id = dispatcher.AddHandler(&handler);
//   dispatcher.Start();
//   dispatcher.PushMsg(R"({"type":"t","data":{}})");   // from any thread
//   ...
//   dispatcher.Stop();                                   // waits for the thread
//
// Received message texts are queued by PushMsg (the IPC library's threads) and handled on the
// dispatcher's own thread "ipc_msg_handler_mgr": at most five per pass, then a pause (100 ms),
// strictly in arrival order. Each text is parsed as the envelope {"type":T,"data":D} and
// offered to the registered handlers in ascending id order until one returns true. Every text
// passes zvt::ParseCheckedJson first: exactly its bytes, valid UTF-8, finite numbers, at most
// zvt::kMaxJsonDepth levels for the envelope and one level less for a data string (whose
// value a handler may wrap once more in a reply). What fails is dropped with a level-2 line. A
// handler that throws is logged (level 2, with its id and the message type) and treated as one that
// returned false: the next handler is offered the message.
//
// Threads: PushMsg, AddHandler and RemoveHandler may be called from any thread, also from
// inside a handler's OnIpcMessage (the handler lock is re-entrant and the walk over the table
// tolerates changes). Start and Stop belong to the owner; Stop must not be called from a
// handler. The queue lock and the handler lock are never held together.
#ifndef ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_
#define ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_

#include <rapidjson/document.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "orvane/ipc_service.h"
#include "zvt/lock_util.h"
#include "zvt/thread_util.h"

class CIpcMsgHandlerMgr : public zvt::CThreadUtil {
 public:
  static constexpr size_t kMaxMessagesPerPass = 5;
  static constexpr uint32_t kPassPauseMs = 100;
  static constexpr int kMaxIdAttempts = 4096;
  // Log lines quote at most this many bytes of a peer's text (a message, a type), followed
  // by " ... (N bytes)" when the text is longer; control characters and bytes that are not
  // UTF-8 are written as \xHH.
  static constexpr size_t kLogQuoteLimit = 256;

  // How the thread waits after every pass, empty or not. The default sleeps kPassPauseMs;
  // tests pass their own to run fast or to count passes.
  using PassPause = std::function<void()>;
  static void SleepBetweenPasses();

  explicit CIpcMsgHandlerMgr(PassPause pause = &CIpcMsgHandlerMgr::SleepBetweenPasses);
  // Stops the thread if the owner has not.
  ~CIpcMsgHandlerMgr() override;

  // Starts the thread unless it runs already. False when the thread could not be started.
  bool Start();
  // Tells the thread to leave after the pass in progress and waits for it. Messages still
  // queued stay unhandled.
  void Stop();

  // Queues a copy of `msg`. Never blocks for longer than an append.
  void PushMsg(const std::string& msg);

  // Stores `handler` (not owned; it must stay valid until removed) under a new id, 1 or above.
  // Returns 0, storing nothing, when 4096 ids in a row are taken.
  uint64_t AddHandler(IIpcMsgHandler* handler);
  // Erases the handler of `id` if there is one. Always true. Waits while another thread is
  // offering a message to the handlers; from inside a handler it takes effect at once.
  bool RemoveHandler(uint64_t id);

  // Parses one message text and offers it to the handlers (see the class comment). Called on
  // the dispatcher thread; public so that the envelope rules can be exercised directly.
  void DispatchMsg(const std::string& msg);

  // Test seam: the id the next AddHandler tries first.
  void SetNextHandlerIdForTesting(uint64_t id);

 protected:
  void run() override;

 private:
  // Moves up to kMaxMessagesPerPass queued messages out and dispatches them.
  void DispatchOnePass();
  // Under handler_mutex_.
  uint64_t AllocateHandlerId();
  // Parses the text of a data string for the handlers. False (logged when a limit refused
  // it) when the message is to be dropped.
  static bool ParseDataText(const std::string& type, const rapidjson::Value& data,
                            rapidjson::Document& document);
  // Calls the handler of `id`. An exception it throws is logged and counts as "not
  // consumed". Under handler_mutex_.
  bool OfferTo(uint64_t id, IIpcMsgHandler* handler, const std::string& type,
               const rapidjson::Value& value);

  // Constant after construction
  const PassPause pause_;

  zvt::CMutexUtil queue_mutex_;
  std::list<std::string> queue_;  // guarded by queue_mutex_

  zvt::CMutexUtil handler_mutex_;
  std::map<uint64_t, IIpcMsgHandler*> handlers_;  // guarded by handler_mutex_
  uint64_t next_handler_id_ = 1;                  // guarded by handler_mutex_

  // Written by Start/Stop, read by the thread once per pass.
  std::atomic<bool> running_{false};
};

namespace orvane {
// The offset of the JSON text in `text`: each of the UTF-8 byte-order-mark bytes EF, BB, BF is
// skipped in turn when it is the next byte.
size_t SkipUtf8ByteOrderMark(const std::string& text);
}  // namespace orvane

#endif  // ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_
