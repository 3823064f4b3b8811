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
// dispatcher's own thread "ipc_msg_handler_mgr", strictly in arrival order: at most five per
// pass, and after every pass that handled messages a pause (100 ms) before the next, so no
// more than five are handled in any 100 ms that starts with a pass. A message that arrives
// while the queue is empty and the thread is not pausing is handled at once. With nothing
// queued the thread sleeps on a condition variable until PushMsg or Stop wakes it: an idle
// dispatcher does not wake at all. Each text is parsed as the envelope {"type":T,"data":D} and
// offered to the registered handlers in ascending id order until one returns true. Every text
// passes zvt::ParseCheckedJson first: exactly its bytes, valid UTF-8, finite numbers, at most
// zvt::kMaxJsonDepth levels for the envelope and one level less for a data string (whose
// value a handler may wrap once more in a reply). What fails is dropped with a level-2 line. A
// handler that throws is logged (level 2, with its id and the message type) and treated as one that
// returned false: the next handler is offered the message.
//
// The queue is bounded by bytes (IpcMsgHandlerMgrOptions::max_held_bytes): PushReceivedMsg,
// the receive path, waits while the messages queued and in the pass being dispatched hold
// more than the bound, so a peer that sends faster than its messages are handled is slowed
// down (its socket fills) instead of growing the process's memory; nothing is dropped. A
// message larger than the bound is still accepted once nothing else is held. The wait ends
// at once on Stop, and it is never taken on the dispatcher thread itself (a handler cannot
// wait for its own thread). PushMsg never waits.
//
// Threads: PushMsg, AddHandler and RemoveHandler may be called from any thread, also from
// inside a handler's OnIpcMessage (the handler lock is re-entrant and the walk over the table
// tolerates changes). Start and Stop belong to the owner; Stop must not be called from a
// handler. The two locks are only ever nested one way: a handler that calls PushMsg takes the
// queue lock while the dispatcher holds the handler lock; nothing takes the handler lock while
// holding the queue lock, so the pair cannot deadlock.
#ifndef ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_
#define ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>

#include "orvane/ipc_service.h"
#include "zvt/lock_util.h"
#include "zvt/thread_util.h"

namespace orvane {

// The dispatcher's pacing and its first handler id. The defaults are the production values;
// tests shorten or replace the pause and start the ids elsewhere.
struct IpcMsgHandlerMgrOptions {
  static constexpr uint32_t kPassPauseMs = 100;

  // The pause after a pass that handled messages. Stop cuts it short.
  uint32_t pass_pause_ms = kPassPauseMs;
  // When set, called on the dispatcher thread (no lock held) instead of that pause: a test
  // counts passes or holds the thread with it.
  std::function<void()> pass_pause;
  // The id the first AddHandler tries (0 is skipped like after a wrap).
  uint64_t first_handler_id = 1;

  // Bytes of message text the dispatcher holds (queued, or in the pass being dispatched)
  // above which PushReceivedMsg waits. Real bursts stay far below it; 4 frames of the
  // transport's largest size fit.
  static constexpr size_t kMaxHeldBytes = size_t{64} << 20;
  size_t max_held_bytes = kMaxHeldBytes;
};

class CIpcMsgHandlerMgr : public zvt::CThreadUtil {
 public:
  using HandlerTable = std::map<uint64_t, IIpcMsgHandler*>;

  static constexpr size_t kMaxMessagesPerPass = 5;
  static constexpr int kMaxIdAttempts = 4096;
  // After a pass that handled a message of at least this size, the heap's free memory is
  // handed back to the system (zvt::CToolUtil::ReleaseFreeHeapMemory).
  static constexpr size_t kLargeMessageSize = size_t{1} << 20;
  // Log lines quote at most this many bytes of a peer's text (a message, a type), followed
  // by " ... (N bytes)" when the text is longer; control characters and bytes that are not
  // UTF-8 are written as \xHH.
  static constexpr size_t kLogQuoteLimit = 256;

  explicit CIpcMsgHandlerMgr(IpcMsgHandlerMgrOptions options = IpcMsgHandlerMgrOptions());
  // Stops the thread if the owner has not.
  ~CIpcMsgHandlerMgr() override;

  // Starts the thread unless it runs already. False when the thread could not be started.
  bool Start();
  // Tells the thread to leave after the pass in progress (a pause is cut short) and waits for
  // it. Messages still queued stay unhandled.
  void Stop();

  // Queues `msg` and wakes the thread. Never blocks for longer than an append.
  void PushMsg(std::string msg);
  // Queues a message received from the peer like PushMsg, first waiting while the dispatcher
  // holds messages and adding `msg` would take it above the byte bound, unless the thread is
  // stopped or this is the dispatcher thread. Called on the IPC library's receive thread.
  void PushReceivedMsg(std::string msg);
  // Bytes of message text held now (queued or in the pass being dispatched).
  size_t HeldBytes();
  // How many PushReceivedMsg calls wait for room now.
  size_t WaitingPushesForTesting();

  // Stores `handler` (not owned; it must stay valid until removed) under a new id, 1 or above.
  // Returns 0, storing nothing, when 4096 ids in a row are taken.
  uint64_t AddHandler(IIpcMsgHandler* handler);
  // Erases the handler of `id` if there is one. Always true. Waits while another thread is
  // offering a message to the handlers; from inside a handler it takes effect at once.
  bool RemoveHandler(uint64_t id);

  // Parses one message text and offers it to the handlers (see the class comment). The text
  // is taken over and read in place, so that no more than the text and its document are held
  // at once. Called on the
  // dispatcher thread; public so that the envelope rules can be exercised directly.
  void DispatchMsg(std::string msg);

  // The id allocation behind AddHandler: up to kMaxIdAttempts values of `*next_id` in a row
  // (0 skipped, the counter advanced past each), the first that `taken` lacks; 0 when all
  // were taken.
  static uint64_t AllocateHandlerId(const HandlerTable& taken, uint64_t* next_id);

 protected:
  void run() override;

 private:
  // Waits until a message is queued or Stop is called. False on Stop.
  bool WaitForMessages();
  // Moves up to kMaxMessagesPerPass queued messages out and dispatches them.
  void DispatchOnePass();
  // The pause after a pass that handled messages (options_.pass_pause when set).
  void PauseAfterPass();
  // Parses the text of a data string for the handlers, in place (the string is changed).
  // False (logged when a limit refused it) when the message is to be dropped.
  static bool ParseDataText(const std::string& type, rapidjson::Value& data,
                            rapidjson::Document& document);
  // Calls the handler of `id`. An exception it throws is logged and counts as "not
  // consumed".
  bool OfferTo(uint64_t id, IIpcMsgHandler* handler, const std::string& type,
               const rapidjson::Value& value) ZVT_REQUIRES(handler_mutex_);

  // Constant after construction
  const IpcMsgHandlerMgrOptions options_;

  // Guards queue_, held_bytes_, running_ and dispatcher_thread_; queue_changed_ is signalled
  // by PushMsg and Stop, room_made_ when a pass has freed its messages and by Stop.
  zvt::CMutexUtil queue_mutex_;
  zvt::CCondVarUtil queue_changed_;
  zvt::CCondVarUtil room_made_;
  std::list<std::string> queue_ ZVT_GUARDED_BY(queue_mutex_);
  // Sizes of the texts in queue_ and in the pass being dispatched.
  size_t held_bytes_ ZVT_GUARDED_BY(queue_mutex_) = 0;
  size_t waiting_pushes_ ZVT_GUARDED_BY(queue_mutex_) = 0;
  // Set by Start, cleared by Stop.
  bool running_ ZVT_GUARDED_BY(queue_mutex_) = false;
  // The thread running run(), while it runs.
  std::thread::id dispatcher_thread_ ZVT_GUARDED_BY(queue_mutex_);

  zvt::CMutexUtil handler_mutex_;
  HandlerTable handlers_ ZVT_GUARDED_BY(handler_mutex_);
  uint64_t next_handler_id_ ZVT_GUARDED_BY(handler_mutex_);
};

}  // namespace orvane

#endif  // ORVANE_SRC_IPC_IPC_MSG_HANDLER_MGR_H_
