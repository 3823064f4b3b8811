/*
 * Runs stack walks on one worker thread fed by a bounded queue. Enqueue adds a job under the mutex
 * and marks the report pending. Run pops jobs and walks each outside the lock. Stop sets stop_ so
 * that Run returns at its next check, leaving queued jobs unwalked.
 */
#include "symbolizer.h"

#include <filesystem>
#include <system_error>

#include "stack_walk.h"

namespace orvane {
namespace devupdate {

namespace {

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

Symbolizer::Symbolizer(ReportStore* store, Options options)
    : store_(store), options_(std::move(options)) {}

Symbolizer::~Symbolizer() { Stop(); }

void Symbolizer::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Symbolizer::Stop() {
  {
    zvt::MutexLock lock(&mutex_);
    stop_ = true;
    wake_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void Symbolizer::Enqueue(uint64_t id, const std::string& dump_path) {
  {
    zvt::MutexLock lock(&mutex_);
    if (!stop_ && queue_.size() < kMaxQueuedWalks) {
      queue_.emplace_back(id, dump_path);
      wake_.Signal();
      // Marked while the lock is still held, so the pending mark is set before the worker can pop
      // this job and store its result.
      store_->SetStackPending(id);
      return;
    }
  }
  store_->SetStack(id, StackErrorJson("not symbolized: too many dumps waiting"));
}

void Symbolizer::Run() {
  for (;;) {
    std::pair<uint64_t, std::string> job;
    {
      zvt::MutexLock lock(&mutex_);
      while (!stop_ && queue_.empty()) wake_.Wait();
      if (stop_) return;
      // Taken out under the lock; the walk below runs unlocked, so Enqueue never waits on a slow
      // walk.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string output;
    std::string error;
    if (RunStackwalk(options_.stackwalk, job.second, options_.symbols_dir, output, error)) {
      store_->SetStack(job.first,
                       StackJsonFromMachineOutput(output, options_.symbols_dir, FileExists));
    } else {
      store_->SetStack(job.first, StackErrorJson(error));
    }
  }
}

}  // namespace devupdate
}  // namespace orvane
