// The resource monitor's own cost per sample, on this process's real /proc.
//
//   BM_SampleOnce/quiet     one sample within every limit: /proc/self/stat, statm and the
//                           fd/ listing (what the monitor pays every interval);
//   BM_ReadThreads          what a sample over the CPU limit adds: every
//                           /proc/self/task/*/stat read to find the busiest thread (the
//                           benchmark's thread and 8 idle ones).
//   BM_SampleOnce/heartbeats  a quiet sample with 100 registered heartbeats.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "corvex/resource_monitor.h"

namespace {

class NoEvents final : public IResourceMonitorEvent {
 public:
  void OnHighCpuWarning(int) override {}
  void OnHighCpu(int64_t, int64_t) override {}
  void OnHighMemory(int) override {}
  void OnIgnoredEvent(int64_t, int64_t, std::string) override {}
  void OnMaxFd(int) override {}
  void OnTheadHang(uint64_t, const std::string&) override {}
};

void Run(benchmark::State& state, int max_cpu, int heartbeats) {
  ResourceMonitorOptions options;
  options.start_thread = false;
  options.interval_ms = 1000;
  CResourceMonitor monitor(options);
  NoEvents events;
  monitor.StartMonitor(&events);
  monitor.SetMaxCpu(max_cpu);
  monitor.SetMaxMem(1 << 20);
  monitor.SetMaxFdCount(1 << 20);
  for (int i = 0; i < heartbeats; ++i) monitor.SetThreadHeartbeat(i + 1, "worker", 3600);
  monitor.SampleOnce();
  for (auto _ : state) monitor.SampleOnce();
}

void BM_SampleOnce_Quiet(benchmark::State& state) { Run(state, 100, 0); }
void BM_ReadThreads(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back([&stop] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  std::unique_ptr<IResourceSampleSource> source = CreateProcResourceSampleSource();
  std::vector<ThreadCpuSample> threads;
  for (auto _ : state) {
    source->ReadThreads(threads);
    benchmark::DoNotOptimize(threads.data());
  }
  state.counters["threads"] = static_cast<double>(threads.size());
  stop.store(true);
  for (std::thread& t : idle) t.join();
}
void BM_SampleOnce_Heartbeats(benchmark::State& state) { Run(state, 100, 100); }

BENCHMARK(BM_SampleOnce_Quiet)->Name("BM_SampleOnce/quiet");
BENCHMARK(BM_ReadThreads);
BENCHMARK(BM_SampleOnce_Heartbeats)->Name("BM_SampleOnce/heartbeats");

}  // namespace

BENCHMARK_MAIN();
