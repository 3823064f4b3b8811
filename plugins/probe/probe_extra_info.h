// ExtraInfoText: the extra-information provider the probe installs with "set_extra_info".
//
//   ExtraInfoText provider;            // lives until the process ends
//   provider.Set("build 42");          // any thread
//   report_service->SetExtraInfoProvider(&provider);
//
// GetExtraInfo may run on a crashing thread, so it takes no lock and allocates nothing but
// the copy into `*extra`: every text set stays in memory for the life of the object and the
// current one is published through an atomic pointer. Set may be called from any thread;
// setting keeps each earlier text, which suits a diagnostic plugin that sets a few.
#ifndef ORVANE_PLUGINS_PROBE_PROBE_EXTRA_INFO_H_
#define ORVANE_PLUGINS_PROBE_PROBE_EXTRA_INFO_H_

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/exception_report_service.h"

namespace probe {

class ExtraInfoText final : public IExtraInfoProvider {
 public:
  ExtraInfoText() = default;
  ExtraInfoText(const ExtraInfoText&) = delete;
  ExtraInfoText& operator=(const ExtraInfoText&) = delete;
  ~ExtraInfoText() = default;

  void Set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
    current_.store(&texts_.back());
  }

  // From now on GetExtraInfo never returns (a provider stuck on a lock), or answers again.
  void SetNeverAnswers(bool never) { never_answers_.store(never); }

  // Writes the current text (empty before the first Set); the answer is always true.
  bool GetExtraInfo(int /*code*/, const std::string& /*info*/, std::string* extra) override {
    while (never_answers_.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string* text = current_.load();
    if (extra != nullptr) *extra = text != nullptr ? *text : std::string();
    return true;
  }

 private:
  std::mutex mutex_;
  std::list<std::string> texts_;  // guarded by mutex_; only ever grows
  std::atomic<const std::string*> current_{nullptr};
  std::atomic<bool> never_answers_{false};
};

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_EXTRA_INFO_H_
