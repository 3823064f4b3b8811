#include "probe_monitor_ops.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "orvane/common_util_service.h"
#include "orvane/ipc_service.h"
#include "orvane/res_monitor_service.h"
#include "probe_args.h"
#include "probe_masked_fault.h"
#include "probe_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

constexpr int64_t kMaxBurnMs = 600000;
constexpr int64_t kMaxBurnThreads = 16;
constexpr int64_t kMaxAllocMb = 4096;
constexpr int64_t kMaxOpenFds = 100000;
constexpr int64_t kMaxHeartbeatSeconds = 86400;
constexpr size_t kPageBytes = 4096;

// What the operations keep until the process ends. Created on first use and never destroyed:
// the burn and heartbeat threads use it until the process ends.
struct MonitorLoad {
  std::mutex mutex;
  // Guarded by mutex
  std::vector<std::unique_ptr<char[]>> blocks;
  int64_t allocated_mb = 0;
  std::vector<std::FILE*> files;
};

// Where descriptors are opened from: a device every open succeeds on.
#if defined(_WIN32)
constexpr const char kNullDevice[] = "NUL";
#else
constexpr const char kNullDevice[] = "/dev/null";
#endif

MonitorLoad& Load() {
  static MonitorLoad* load = new MonitorLoad();
  return *load;
}

// A probe thread that beats a heartbeat every value/3 seconds until told to stop, then waits
// without beating (alive, so a hang is seen and its stack can be taken) until the process ends.
class BeatingThread {
 public:
  BeatingThread(ServiceProvider* provider, std::string name, int value)
      : provider_(provider), name_(std::move(name)), value_(value) {}

  // Starts the thread and returns the id it beats under (its own OS thread id when `id` is
  // 0); 0 when the thread or the services are missing.
  uint32_t Start(uint32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    try {
      std::thread(&BeatingThread::Run, this, id).detach();
    } catch (const std::system_error&) {
      return 0;
    }
    started_.wait(lock, [this] { return ready_; });
    return id_;
  }

  void StopBeating() {
    std::lock_guard<std::mutex> lock(mutex_);
    beating_ = false;
    wake_.notify_all();
  }

 private:
  void Run(uint32_t id) {
    RefPtr<ICommonUtil_Service> util =
        orvane::GetServiceAs<ICommonUtil_Service>(provider_, orvane::kCommonUtilServiceName);
    RefPtr<IResMonitorService> monitor =
        orvane::GetServiceAs<IResMonitorService>(provider_, orvane::kResMonitorServiceName);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (id == 0 && util) id = static_cast<uint32_t>(util->GetCurrentOsThreadId());
      id_ = monitor ? id : 0;
      ready_ = true;
      started_.notify_all();
      if (id_ == 0) return;
    }
    const auto period = std::chrono::milliseconds(int64_t{value_} * 1000 / 3);
    std::unique_lock<std::mutex> lock(mutex_);
    while (beating_) {
      monitor->SetThreadHeartbeat(id_, name_, value_);
      wake_.wait_for(lock, period, [this] { return !beating_; });
    }
    WaitSilently(lock);
  }

  // Where a hung probe thread sits; its name shows in the kill report's stack.
  void WaitSilently(std::unique_lock<std::mutex>& lock) {
    for (;;) wake_.wait(lock);
  }

  // Constant after construction
  ServiceProvider* const provider_;
  const std::string name_;
  const int value_;

  std::mutex mutex_;
  // Guarded by mutex_
  std::condition_variable started_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool beating_ = true;
  uint32_t id_ = 0;
};

// Heartbeat threads by the id they beat under; never freed (the threads outlive any caller).
std::map<uint32_t, BeatingThread*>& Beaters() {
  static auto* beaters = new std::map<uint32_t, BeatingThread*>();
  return *beaters;
}

// Sends each high-CPU warning to the agent as a probe event.
class WarningListener final : public IResMonitorListener {
 public:
  explicit WarningListener(ServiceProvider* provider) : provider_(provider) {}

  void OnResMonitorNotice(int code, const std::string& title, const std::string& detail) override {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("event");
    writer.String("res_warning");
    writer.Key("code");
    writer.Int(code);
    writer.Key("title");
    writer.String(title.c_str(), static_cast<rapidjson::SizeType>(title.size()));
    writer.Key("detail");
    writer.String(detail.c_str(), static_cast<rapidjson::SizeType>(detail.size()));
    writer.EndObject();
    RefPtr<IIpcService> ipc = orvane::GetServiceAs<IIpcService>(provider_, orvane::kIpcServiceName);
    if (ipc)
      ipc->SendIpcMsg("probe_event", std::string(buffer.GetString(), buffer.GetSize()), false);
  }

 private:
  ServiceProvider* const provider_;
};

// "burn_cpu": `threads` threads spin for `ms` each; the reply comes at once.
bool BurnCpuOp(const OpContext& /*context*/, const Value& request, Results& results,
               std::string& error) {
  int64_t ms = 0;
  int64_t threads = 1;
  if (!IntegerArg(request, "ms", 1, kMaxBurnMs, ms, error)) return false;
  if (Member(request, "threads") != nullptr &&
      !IntegerArg(request, "threads", 1, kMaxBurnThreads, threads, error)) {
    return false;
  }
  int64_t started = 0;
  for (int64_t i = 0; i < threads; ++i) {
    try {
      std::thread([ms] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::atomic<uint64_t> spins{0};
        while (std::chrono::steady_clock::now() < until)
          spins.fetch_add(1, std::memory_order_relaxed);
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      break;
    }
  }
  results.Add("started", started);
  if (started < threads) error = "not every thread could be started";
  return started == threads;
}

// "alloc": `mb` MiB more, every page written, kept until the process ends.
bool AllocOp(const OpContext& /*context*/, const Value& request, Results& results,
             std::string& error) {
  int64_t mb = 0;
  if (!IntegerArg(request, "mb", 1, kMaxAllocMb, mb, error)) return false;
  const size_t bytes = static_cast<size_t>(mb) << 20;
  std::unique_ptr<char[]> block(new (std::nothrow) char[bytes]);
  if (!block) {
    error = "out of memory";
    return false;
  }
  for (size_t offset = 0; offset < bytes; offset += kPageBytes) block[offset] = 1;
  MonitorLoad& load = Load();
  std::lock_guard<std::mutex> lock(load.mutex);
  load.blocks.push_back(std::move(block));
  load.allocated_mb += mb;
  results.Add("total_mb", load.allocated_mb);
  return true;
}

// "open_fds": opens the null device (NUL on Windows) `count` times and keeps the streams open.
bool OpenFdsOp(const OpContext& /*context*/, const Value& request, Results& results,
               std::string& error) {
  int64_t count = 0;
  if (!IntegerArg(request, "count", 1, kMaxOpenFds, count, error)) return false;
  MonitorLoad& load = Load();
  std::lock_guard<std::mutex> lock(load.mutex);
  int64_t opened = 0;
  for (; opened < count; ++opened) {
    std::FILE* file = std::fopen(kNullDevice, "r");
    if (file == nullptr) break;
    load.files.push_back(file);
  }
  results.Add("opened", opened);
  results.Add("total", static_cast<int64_t>(load.files.size()));
  if (opened < count) error = "the system refused more open files";
  return opened == count;
}

// "heartbeat": a probe thread beating under `thread_id` (0 or absent: its own thread id).
bool HeartbeatOp(const OpContext& context, const Value& request, Results& results,
                 std::string& error) {
  int64_t id = 0;
  int64_t value = 0;
  std::string name;
  if (!StringArg(request, "name", name, error) ||
      !IntegerArg(request, "value", 1, kMaxHeartbeatSeconds, value, error)) {
    return false;
  }
  // "thread_id", not "id": "id" is every request's own id.
  if (Member(request, "thread_id") != nullptr &&
      !IntegerArg(request, "thread_id", 0, UINT32_MAX, id, error)) {
    return false;
  }
  auto* beater = new BeatingThread(context.provider, name, static_cast<int>(value));
  const uint32_t beating_id = beater->Start(static_cast<uint32_t>(id));
  if (beating_id == 0) {
    error = "no res_monitor_service, or no thread";
    return false;
  }
  Beaters()[beating_id] = beater;
  results.Add("thread_id", static_cast<int64_t>(beating_id));
  return true;
}

// "heartbeat_stop": the thread beating under `thread_id` stops beating and stays alive.
bool HeartbeatStopOp(const OpContext& /*context*/, const Value& request, Results& /*results*/,
                     std::string& error) {
  int64_t id = 0;
  if (!IntegerArg(request, "thread_id", 0, UINT32_MAX, id, error)) return false;
  const auto found = Beaters().find(static_cast<uint32_t>(id));
  if (found == Beaters().end()) {
    error = "no heartbeat thread with that id";
    return false;
  }
  found->second->StopBeating();
  return true;
}

// "set_limits": SetMaxCpu, SetMaxMem (in the service's unit: 1024 per MiB), SetMaxFdCount for
// the members given.
bool SetLimitsOp(const OpContext& context, const Value& request, Results& /*results*/,
                 std::string& error) {
  int64_t cpu = 0;
  int64_t mem = 0;
  int64_t fd = 0;
  const bool has_cpu = Member(request, "cpu") != nullptr;
  const bool has_mem = Member(request, "mem") != nullptr;
  const bool has_fd = Member(request, "fd") != nullptr;
  if ((has_cpu && !IntegerArg(request, "cpu", INT32_MIN, INT32_MAX, cpu, error)) ||
      (has_mem && !IntegerArg(request, "mem", INT32_MIN, INT32_MAX, mem, error)) ||
      (has_fd && !IntegerArg(request, "fd", INT32_MIN, INT32_MAX, fd, error))) {
    return false;
  }
  RefPtr<IResMonitorService> monitor;
  if (!FetchService(context, orvane::kResMonitorServiceName, monitor, error)) return false;
  if (has_cpu) monitor->SetMaxCpu(static_cast<int>(cpu));
  if (has_mem) monitor->SetMaxMem(static_cast<int>(mem));
  if (has_fd) monitor->SetMaxFdCount(static_cast<int>(fd));
  return true;
}

bool MonitorInfoOp(const OpContext& context, const Value& /*request*/, Results& results,
                   std::string& error) {
  RefPtr<IResMonitorService> monitor;
  if (!FetchService(context, orvane::kResMonitorServiceName, monitor, error)) return false;
  results.Add("cpu", static_cast<int64_t>(monitor->GetLastCheckCpu()));
  results.Add("mem", static_cast<int64_t>(monitor->GetLastCheckMem()));
  results.Add("warnings", static_cast<int64_t>(monitor->GetHighCpuWarningCount()));
  results.Add("handles", monitor->QueryOwnProcess());
  return true;
}

bool SetWarningListenerOp(const OpContext& context, const Value& /*request*/, Results& results,
                          std::string& error) {
  RefPtr<IResMonitorService> monitor;
  if (!FetchService(context, orvane::kResMonitorServiceName, monitor, error)) return false;
  // One listener for the life of the process (the service keeps the pointer).
  static auto* listener = new WarningListener(context.provider);
  results.Add("result", monitor->SetWarningListener(listener));
  return true;
}

}  // namespace

void AddMonitorOps(ProbeOps& ops) {
  ops.Add("burn_cpu", BurnCpuOp);
  ops.Add("alloc", AllocOp);
  ops.Add("open_fds", OpenFdsOp);
  ops.Add("heartbeat", HeartbeatOp);
  ops.Add("heartbeat_stop", HeartbeatStopOp);
  ops.Add("set_limits", SetLimitsOp);
  ops.Add("monitor_info", MonitorInfoOp);
  ops.Add("set_warning_listener", SetWarningListenerOp);
#if !defined(_WIN32)
  AddMaskedFaultOp(ops);
#endif
}

}  // namespace probe
