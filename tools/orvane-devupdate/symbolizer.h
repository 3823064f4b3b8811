// Symbolizer: walks the stacks of stored dumps on a thread of its own and keeps each result
// with its report in the ReportStore, so a slow walk never holds up the report handling.
//
//   Symbolizer symbolizer(&store, {"minidump_stackwalk", "/srv/symbols"});
//   symbolizer.Start();
//   symbolizer.Enqueue(report_id, "/srv/update/dumps/a.dmp");  // returns at once
//   symbolizer.Stop();  // finishes the walk under way, drops the rest
//
// At most kMaxQueuedWalks dumps wait; a dump beyond that gets {"error":...} right away.
// Enqueue, Start and Stop may be called from any thread; Stop before destruction.
#ifndef ORVANE_TOOLS_DEVUPDATE_SYMBOLIZER_H_
#define ORVANE_TOOLS_DEVUPDATE_SYMBOLIZER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "report_store.h"
#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

namespace orvane {
namespace devupdate {

inline constexpr size_t kMaxQueuedWalks = 64;

class Symbolizer {
 public:
  struct Options {
    std::string stackwalk;    // the minidump_stackwalk program (a path, or a name on PATH)
    std::string symbols_dir;  // Breakpad's store layout
  };

  // `store` is not owned and must outlive the symbolizer.
  Symbolizer(ReportStore* store, Options options);
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  void Start();
  void Stop();
  // Queues the dump at `dump_path`, stored with report `id`.
  void Enqueue(uint64_t id, const std::string& dump_path);

 private:
  void Run();

  // Constant after construction
  ReportStore* const store_;
  const Options options_;

  zvt::Mutex mutex_;
  zvt::CondVar wake_{&mutex_};
  std::deque<std::pair<uint64_t, std::string>> queue_ ZVT_GUARDED_BY(mutex_);
  bool stop_ ZVT_GUARDED_BY(mutex_) = false;

  std::thread thread_;  // started by Start, joined by Stop
};

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_SYMBOLIZER_H_
