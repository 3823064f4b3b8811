#include "probe_crash_ops.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvane/log_service.h"
#include "orvane/timer_service.h"
#include "probe_args.h"
#include "probe_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

// The faults, each in a function of its own with a name a backtrace can be checked for.
// noinline and the volatile accesses keep the compiler from folding them away.
extern "C" __attribute__((noinline)) void probe_crash_segv() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 42;
}

extern "C" __attribute__((noinline)) void probe_crash_abort() { std::abort(); }

extern "C" __attribute__((noinline)) int probe_crash_fpe() {
  volatile int zero = 0;
  volatile int value = 7;
  return value / zero;
}

// The depth at which the recursion would stop: never reached, since the stack ends first, but
// the compiler cannot know that (and so keeps the recursion as written).
std::atomic<int> g_overflow_limit{1 << 30};

extern "C" __attribute__((noinline)) int probe_crash_stack_overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[sizeof(frame) - 1] = static_cast<char>(depth >> 8);
  if (depth >= g_overflow_limit.load()) return frame[0];
  // Not a tail call: the result is used after the call returns.
  return probe_crash_stack_overflow(depth + 1) + frame[0] + frame[sizeof(frame) - 1];
}

// Writes over the bookkeeping in front of a block the allocator keeps in its arenas, then
// frees it: the allocator finds the damage while it holds its own lock and aborts.
extern "C" __attribute__((noinline)) void probe_crash_heap_corrupt() {
  auto* block = static_cast<unsigned char*>(std::malloc(size_t{64} * 1024));
  volatile unsigned char* header = block - 16;
  for (int i = 0; i < 16; ++i) header[i] = 0xA5;
  std::free(block);
  std::abort();  // not reached when the allocator checks its blocks
}

bool KnownKind(const std::string& how) {
  return how == "segv" || how == "abort" || how == "fpe" || how == "stack_overflow" ||
         how == "heap_corrupt";
}

void Fault(const std::string& how) {
  if (how == "segv") probe_crash_segv();
  if (how == "abort") probe_crash_abort();
  if (how == "fpe") probe_crash_fpe();
  if (how == "stack_overflow") probe_crash_stack_overflow(0);
  if (how == "heap_corrupt") probe_crash_heap_corrupt();
}

// The fault a timer callback makes; set before the timer starts, read on the timer thread.
std::atomic<const std::string*> g_timer_fault{nullptr};

void FaultOnTimer(int64_t /*timer_id*/, void* /*user_data*/) {
  const std::string* how = g_timer_fault.load();
  if (how != nullptr) Fault(*how);
}

// Keeps the heap or the log busy from another thread while the fault happens, so the crash
// path is shown not to need either.
void StartContention(ServiceProvider* provider, const std::string& hold) {
  if (hold == "heap") {
    std::thread([] {
      for (;;) {
        std::vector<char> churn(std::rand() % 65536 + 1);  // NOLINT(concurrency-mt-unsafe)
        churn[0] = 1;
      }
    }).detach();
  } else if (hold == "logger") {
    RefPtr<ILogService> log = orvane::GetServiceAs<ILogService>(provider, orvane::kLogServiceName);
    LogFunction write = log ? log->GetLogFunction() : nullptr;
    if (write == nullptr) return;
    std::thread([write] {
      for (;;) write(orvane::kLogError, "probe", __LINE__, "probe: log flood", nullptr);
    }).detach();
  }
}

// Opens the null device until the process has no descriptor left (a descriptor leak, the
// typical cause of a crash that finds none for its report). The streams are kept: the process
// ends with them.
void ExhaustDescriptors() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
  while (std::fopen("/dev/null", "r") != nullptr) {
  }
}

// "crash": `how` (segv, abort, fpe, stack_overflow, heap_corrupt), `thread` (dispatcher, the
// default: right here; timer: in a timer callback; own: on a thread of the probe's), `hold`
// (heap or logger: another thread keeps that busy meanwhile), `exhaust_descriptors` (open
// descriptors until none is left first). Answers before the fault unless the fault is on the
// dispatcher.
bool CrashOp(const OpContext& context, const Value& request, Results& results, std::string& error) {
  std::string how;
  std::string thread = "dispatcher";
  std::string hold;
  bool exhaust = false;
  if (!StringArg(request, "how", how, error) ||
      !OptionalStringArg(request, "thread", thread, error) ||
      !OptionalStringArg(request, "hold", hold, error) ||
      !OptionalBoolArg(request, "exhaust_descriptors", exhaust, error)) {
    return false;
  }
  if (!KnownKind(how)) {
    error = "unknown crash kind: " + how;
    return false;
  }
  if (!hold.empty() && hold != "heap" && hold != "logger") {
    error = "unknown hold: " + hold;
    return false;
  }
  StartContention(context.provider, hold);
  if (thread == "dispatcher") {
    if (exhaust) ExhaustDescriptors();
    Fault(how);
    return true;
  }
  if (thread == "timer") {
    RefPtr<ITimerService> timers =
        orvane::GetServiceAs<ITimerService>(context.provider, orvane::kTimerServiceName);
    if (!timers) {
      error = "no timer service";
      return false;
    }
    g_timer_fault.store(new std::string(how));  // kept: the process ends with it
    results.Add("timer_id", timers->StartTimerFunc(&FaultOnTimer, 200, nullptr));
    return true;
  }
  if (thread == "own") {
    std::thread([how] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Fault(how);
    }).detach();
    return true;
  }
  error = "unknown thread: " + thread + " (dispatcher, timer or own; main: at load)";
  return false;
}

}  // namespace

void AddCrashOps(ProbeOps& ops) { ops.Add("crash", &CrashOp); }

void CrashAtLoadIfAsked() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once on the loading thread
  const char* how = std::getenv("ORVANE_PROBE_CRASH_AT_LOAD");
  if (how != nullptr && KnownKind(how)) Fault(how);
}

}  // namespace probe
