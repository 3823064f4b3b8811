// The timer service against libuv's timers.
//
//   BM_StartKill_*   start one timer and kill it again, with 10,000 other timers live, the
//                    churned timer due after all of them.
//   BM_StartKillFirst_*  the same with the churned timer due before all of them (though not
//                    before the timer thread's next idle wake-up).
//   BM_StartKillSameWork_Libuv  BM_StartKill with libuv reading its clock at each start and a
//                    lock around each call, which the timer service does by its contract.
//   BM_Lateness_*    1,000 periodic timers (periods 10..50 ms) run for a few seconds; each call
//                    is compared with the due time the implementation itself scheduled it for.
//                    Arg 0: the machine as it is; arg 1: one more thread spins on a core.
//
// Lateness is measured on the monotonic clock in microseconds against due times that both
// implementations keep in whole milliseconds of the same clock, so up to 1 ms of it is the
// millisecond grain that both share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common_util_service_impl.h"
#include "timer_service_impl.h"

#ifdef ORVANE_HAVE_LIBUV
#include <uv.h>
#endif

using namespace orvane;  // the program under test

namespace {

constexpr int kLiveTimers = 10000;
constexpr int64_t kHourMs = 60 * 60 * 1000;
constexpr int kLatenessTimers = 1000;
constexpr auto kLatenessRun = std::chrono::seconds(3);

int64_t PeriodOf(int index) { return 10 + index % 41; }

int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Process CPU time over a lateness run; only meaningful without the spinning thread.
class CpuMeter {
 public:
  CpuMeter() : start_(std::clock()) {}
  double ElapsedMs() const { return 1000.0 * (std::clock() - start_) / CLOCKS_PER_SEC; }

 private:
  std::clock_t start_;
};

void ReportLateness(benchmark::State& state, std::vector<int64_t>* samples, const CpuMeter& cpu) {
  if (state.range(0) == 0) state.counters["process_cpu_ms"] = cpu.ElapsedMs();
  if (samples->empty()) {
    state.SkipWithError("no samples");
    return;
  }
  std::sort(samples->begin(), samples->end());
  auto at = [&](double q) {
    return static_cast<double>((*samples)[static_cast<size_t>(q * (samples->size() - 1))]);
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = static_cast<double>(samples->back());
  state.counters["samples"] = static_cast<double>(samples->size());
}

// Spins on one core for as long as it lives (when asked to).
class BusyCore {
 public:
  explicit BusyCore(bool spin) {
    if (!spin) return;
    thread_ = std::thread([this] {
      uint64_t n = 0;
      while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
    });
  }
  ~BusyCore() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the timer service ----

void NoopTimer(int64_t, void*) {}

// Starts and kills one timer of `interval` ms per iteration beside 10,000 timers due in half an
// hour.
void StartKillTimerService(benchmark::State& state, int64_t interval) {
  RegisterCommonUtilService();
  RefPtr<TimerServiceImpl> timers(new TimerServiceImpl());
  timers->Start();
  for (int i = 0; i < kLiveTimers; ++i) timers->StartTimerFunc(&NoopTimer, kHourMs / 2, nullptr);
  for (auto _ : state) {
    const int64_t id = timers->StartTimerFunc(&NoopTimer, interval, nullptr);
    benchmark::DoNotOptimize(id);
    timers->KillTimer(id, 0);
  }
  state.SetItemsProcessed(state.iterations());
  // Records still queued, killed ones included: once each start takes the place of the killed
  // record before it, none pile up.
  state.counters["queued_at_end"] = static_cast<double>(timers->QueuedRecordsForTesting());
}

void BM_StartKill_TimerService(benchmark::State& state) { StartKillTimerService(state, kHourMs); }
BENCHMARK(BM_StartKill_TimerService);

void BM_StartKillFirst_TimerService(benchmark::State& state) {
  StartKillTimerService(state, kHourMs / 3);
}
BENCHMARK(BM_StartKillFirst_TimerService);

struct ServiceProbe {
  TimerServiceImpl* timers = nullptr;
  int64_t period = 0;
  int64_t due_ms = -1;  // the due time of the next call, -1 before the first
  std::vector<int64_t>* samples = nullptr;
};

void ServiceProbeFired(int64_t, void* data) {
  auto* probe = static_cast<ServiceProbe*>(data);
  const int64_t now_us = MonotonicUs();
  if (probe->due_ms >= 0) probe->samples->push_back(now_us - probe->due_ms * 1000);
  // The service counts the next period from its own clock reading right after this returns,
  // which can only be later than this one: the lateness below is never under-reported.
  probe->due_ms = static_cast<int64_t>(probe->timers->NowMs()) + probe->period;
}

void BM_Lateness_TimerService(benchmark::State& state) {
  RegisterCommonUtilService();
  BusyCore busy(state.range(0) != 0);
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  std::vector<ServiceProbe> probes(kLatenessTimers);
  std::vector<int64_t> ids;
  CpuMeter cpu;
  for (auto _ : state) {
    RefPtr<TimerServiceImpl> timers(new TimerServiceImpl());
    timers->Start();
    for (int i = 0; i < kLatenessTimers; ++i) {
      probes[i] = {timers.get(), PeriodOf(i), -1, &samples};
      ids.push_back(timers->StartTimerFunc(&ServiceProbeFired, PeriodOf(i), &probes[i]));
    }
    std::this_thread::sleep_for(kLatenessRun);
    for (int64_t id : ids) timers->KillTimer(id, 0);  // afterwards no callback runs
  }
  ReportLateness(state, &samples, cpu);
}
BENCHMARK(BM_Lateness_TimerService)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- libuv ----

#ifdef ORVANE_HAVE_LIBUV

void NoopUv(uv_timer_t*) {}

void CloseAll(uv_loop_t* loop) {
  uv_walk(
      loop,
      [](uv_handle_t* handle, void*) {
        if (!uv_is_closing(handle)) uv_close(handle, nullptr);
      },
      nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
}

// `same_work`: libuv asked for what the timer service promises, a due time counted from the
// call (the loop's clock read at each start, as the loop's cached time would make the timer
// fire early) and calls safe from any thread (a lock around each). The gap between the two
// runs is the price of those two promises.
void StartKillLibuv(benchmark::State& state, uint64_t interval, bool same_work) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_timer_t> live(kLiveTimers);
  for (uv_timer_t& timer : live) {
    uv_timer_init(&loop, &timer);
    uv_timer_start(&timer, &NoopUv, kHourMs / 2, kHourMs / 2);
  }
  uv_timer_t churn;
  uv_timer_init(&loop, &churn);
  std::mutex mutex;
  for (auto _ : state) {
    if (same_work) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        uv_update_time(&loop);
        uv_timer_start(&churn, &NoopUv, interval, interval);
      }
      std::lock_guard<std::mutex> lock(mutex);
      uv_timer_stop(&churn);
    } else {
      uv_timer_start(&churn, &NoopUv, interval, interval);
      uv_timer_stop(&churn);
    }
  }
  state.SetItemsProcessed(state.iterations());
  CloseAll(&loop);
}

void BM_StartKill_Libuv(benchmark::State& state) { StartKillLibuv(state, kHourMs, false); }
BENCHMARK(BM_StartKill_Libuv);

void BM_StartKillFirst_Libuv(benchmark::State& state) { StartKillLibuv(state, kHourMs / 3, false); }
BENCHMARK(BM_StartKillFirst_Libuv);

void BM_StartKillSameWork_Libuv(benchmark::State& state) { StartKillLibuv(state, kHourMs, true); }
BENCHMARK(BM_StartKillSameWork_Libuv);

struct UvProbe {
  uv_timer_t timer;
  int64_t due_ms = -1;
  std::vector<int64_t>* samples = nullptr;
};

void UvProbeFired(uv_timer_t* timer) {
  auto* probe = static_cast<UvProbe*>(timer->data);
  const int64_t now_us = MonotonicUs();
  if (probe->due_ms >= 0) probe->samples->push_back(now_us - probe->due_ms * 1000);
  // libuv has re-armed the timer before this call, from the loop's cached time.
  probe->due_ms = static_cast<int64_t>(uv_now(timer->loop) + uv_timer_get_repeat(timer));
}

void BM_Lateness_Libuv(benchmark::State& state) {
  BusyCore busy(state.range(0) != 0);
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  CpuMeter cpu;
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<UvProbe> probes(kLatenessTimers);
    for (int i = 0; i < kLatenessTimers; ++i) {
      probes[i].samples = &samples;
      uv_timer_init(&loop, &probes[i].timer);
      probes[i].timer.data = &probes[i];
      uv_timer_start(&probes[i].timer, &UvProbeFired, PeriodOf(i), PeriodOf(i));
    }
    uv_timer_t stop;
    uv_timer_init(&loop, &stop);
    uv_timer_start(
        &stop, [](uv_timer_t* t) { uv_stop(t->loop); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kLatenessRun).count(), 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    CloseAll(&loop);
  }
  ReportLateness(state, &samples, cpu);
}
BENCHMARK(BM_Lateness_Libuv)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#endif  // ORVANE_HAVE_LIBUV

}  // namespace

BENCHMARK_MAIN();
