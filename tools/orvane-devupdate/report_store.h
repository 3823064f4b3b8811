// ReportStore: the reports the development update server received, held for its console.
//
//   ReportStore store;
//   uint64_t id = store.Add(inner, "", NowMs());      // an accepted report, unsealed
//   store.SetStack(dump_id, stack_json);              // a symbolized dump, later
//   std::string json = store.ToJson();                // {"version":N,"reports":[newest...]}
//   uint64_t seen = store.WaitForChange(seen, 15s);   // for a server-sent event stream
//
// At most `capacity` reports are held; the oldest is dropped first. A crash report and the
// dump upload from the same process (same application and uuid, in either order) are linked,
// so the console can show the dump's symbolized stack beside the crash's backtrace. Every
// change bumps a version number that event streams wait on; at most `max_streams` streams are
// open at once.
//
// Thread-safe: every member may be called from any thread. WaitForChange blocks its caller
// only; Add and SetStack never wait for a reader.
#ifndef ORVANE_TOOLS_DEVUPDATE_REPORT_STORE_H_
#define ORVANE_TOOLS_DEVUPDATE_REPORT_STORE_H_

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

namespace orvane {
namespace devupdate {

// How many reports the console holds, and how many event streams may be open at once.
inline constexpr size_t kMaxHeldReports = 5000;
inline constexpr int kMaxEventStreams = 4;
// The longest summary line kept for a report (bytes, cut at a character boundary).
inline constexpr size_t kMaxFirstLineBytes = 200;

class ReportStore {
 public:
  explicit ReportStore(size_t capacity = kMaxHeldReports, int max_streams = kMaxEventStreams);

  // Adds `report` (an unsealed report object, a dump upload's "logdata" already replaced by
  // its length) received at `received_ms` (milliseconds since 1970). `stored_dump` is where a
  // dump upload's dump was written, empty for other reports; `dump_bytes` its size. Returns
  // the report's id (1, 2, ...).
  uint64_t Add(const rapidjson::Value& report, const std::string& stored_dump, uint64_t dump_bytes,
               int64_t received_ms);
  // Records the outcome of symbolizing report `id`'s dump: `stack_json` is a JSON object text
  // (see stack_walk.h). Nothing happens when that report is no longer held.
  void SetStack(uint64_t id, const std::string& stack_json);
  // Marks report `id`'s dump as waiting for its stack walk.
  void SetStackPending(uint64_t id);

  // {"version":N,"held":N,"capacity":N,"reports":[...]}, newest first; see README.md.
  std::string ToJson() const;
  uint64_t version() const;
  size_t size() const;

  // Waits until the version differs from `seen`, `timeout` passes or Close is called; returns
  // the version then.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout);
  // Ends every wait; afterwards closed() is true and WaitForChange returns at once.
  void Close();
  bool closed() const;

  // Event stream slots: OpenStream is false when `max_streams` are open already.
  bool OpenStream();
  void CloseStream();

  // The first line of `text`, cut to at most `max_bytes` bytes without splitting a UTF-8
  // character.
  static std::string FirstLine(const std::string& text, size_t max_bytes = kMaxFirstLineBytes);

 private:
  struct Entry {
    uint64_t id = 0;
    int64_t received_ms = 0;
    std::string kind;  // "err_log", "killself", "clientcrash", "dump", or the report's type
    std::string app;
    std::string plugin_version;
    std::string uuid;
    std::string first_line;
    std::string report_json;       // the report object, compact
    std::string kill_reason_name;  // a kill report's reason by name
    std::string stored_dump;
    uint64_t dump_bytes = 0;
    uint64_t linked = 0;      // the crash report's dump upload, or the dump's crash report
    std::string stack_state;  // "", "pending" or "done"
    std::string stack_json;
  };

  Entry* Find(uint64_t id) ZVT_REQUIRES(mutex_);
  // Links a new crash report or dump upload with its newest unlinked partner.
  void Link(Entry& added) ZVT_REQUIRES(mutex_);

  // Constant after construction
  const size_t capacity_;
  const int max_streams_;

  mutable zvt::Mutex mutex_;
  zvt::CondVar changed_{&mutex_};
  std::deque<Entry> entries_ ZVT_GUARDED_BY(mutex_);  // oldest first
  uint64_t next_id_ ZVT_GUARDED_BY(mutex_) = 1;
  uint64_t version_ ZVT_GUARDED_BY(mutex_) = 0;
  bool closed_ ZVT_GUARDED_BY(mutex_) = false;
  int streams_ ZVT_GUARDED_BY(mutex_) = 0;
};

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_REPORT_STORE_H_
