// CSpoolDelivery: the thread "report_spool", the only place where spooled reports are posted.
//
//   CSpoolDelivery delivery([](const std::function<bool()>& stopping) { return Flush(stopping); });
//   delivery.Start();           // a first pass at once
//   delivery.ReportSpooled();   // a report failed and was kept: retry within the retry period
//   delivery.ReportPosted();    // the server took a post: deliver now
//   delivery.Stop();            // ends the thread after the post in progress
//
// The thread runs one delivery pass at start, then sleeps. A pass that leaves reports waiting
// (a post failed) is retried after options.retry_ms, and each further failed retry doubles the
// wait up to options.max_retry_ms; a successful post anywhere in the process (ReportPosted)
// ends the wait at once and resets it. With nothing waiting the thread sleeps until a report is
// spooled. Reporting calls only notify: they never post another report themselves, so a plugin's
// report, the kill path and the crash path take the time of their own post only.
//
// End: Stop (also run by the destructor) asks the pass to stop before its next post, waits for
// the post in progress (at most its time limit) and joins the thread. The process-wide thread
// (StartReportSpoolDelivery) is never stopped: it ends with the process, which does not wait
// for it.
//
// Threads: ReportSpooled, ReportPosted and Stop may be called from any thread; the pass runs on
// the delivery thread only.
#ifndef ORVANE_SRC_REPORT_SPOOL_DELIVERY_H_
#define ORVANE_SRC_REPORT_SPOOL_DELIVERY_H_

#include <cstdint>
#include <functional>

#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"
#include "zvt/thread_util.h"

namespace orvane {

struct SpoolDeliveryOptions {
  // The wait after a pass that left reports waiting; doubled after each failed retry.
  int64_t retry_ms = 60000;
  // The longest wait between two retries.
  int64_t max_retry_ms = 3600000;
};

// How a delivery pass ended.
enum class SpoolPass {
  kDone,     // nothing is left waiting (delivered, dropped, or nothing there)
  kWaiting,  // a post failed: the remaining reports wait for a retry
};

class CSpoolDelivery final : public zvt::CThreadUtil {
 public:
  // One delivery pass; `stopping` turns true when the pass should end before its next post.
  using Pass = std::function<SpoolPass(const std::function<bool()>& stopping)>;

  explicit CSpoolDelivery(Pass pass, SpoolDeliveryOptions options = SpoolDeliveryOptions());
  ~CSpoolDelivery() override;
  CSpoolDelivery(const CSpoolDelivery&) = delete;
  CSpoolDelivery& operator=(const CSpoolDelivery&) = delete;

  // Starts the thread (a first pass at once). False when it runs already or cannot start.
  bool Start();
  // Ends the thread after the post in progress and waits for it.
  void Stop();
  // A report was spooled: a pass is due within the current retry wait.
  void ReportSpooled();
  // A report was posted: the server answers, so a pass runs at once.
  void ReportPosted();
  // How many passes have ended (tests wait on it).
  uint64_t PassesDone();

 protected:
  void run() override;

 private:
  bool Stopping();

  const Pass pass_;
  const SpoolDeliveryOptions options_;
  zvt::CMutexUtil mutex_;
  zvt::CCondVarUtil wake_;
  bool stop_ ZVT_GUARDED_BY(mutex_) = false;
  bool deliver_now_ ZVT_GUARDED_BY(mutex_) = false;
  bool spooled_ ZVT_GUARDED_BY(mutex_) = false;
  uint64_t passes_ ZVT_GUARDED_BY(mutex_) = 0;
};

}  // namespace orvane

#endif  // ORVANE_SRC_REPORT_SPOOL_DELIVERY_H_
