#include "probe_timers.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "orvane/ipc_service.h"

namespace probe {

int64_t ProbeTimers::Start(int64_t interval_ms) {
  if (interval_ms < kMinIntervalMs || interval_ms > kMaxIntervalMs) return -1;
  RefPtr<ITimerService> timer_service =
      orvane::GetServiceAs<ITimerService>(provider_, orvane::kTimerServiceName);
  if (!timer_service) return 0;
  // The count starts at the first firing (OnTimerFired creates the entry), so a firing that
  // comes before this call returns is still counted from 1.
  return timer_service->StartTimer(this, interval_ms);
}

bool ProbeTimers::Kill(int64_t timer_id) {
  RefPtr<ITimerService> timer_service =
      orvane::GetServiceAs<ITimerService>(provider_, orvane::kTimerServiceName);
  if (!timer_service) return false;
  const bool killed = timer_service->KillTimer(timer_id, 0);
  // A killed timer does not fire again, even when KillTimer gave up waiting for its running
  // callback; that callback may still recreate the entry, which costs one map node.
  std::lock_guard<std::mutex> lock(mutex_);
  firings_.erase(timer_id);
  return killed;
}

void ProbeTimers::OnTimerFired(int64_t timer_id) {
  int64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++firings_[timer_id];
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String("timer");
  writer.Key("timer_id");
  writer.Int64(timer_id);
  writer.Key("n");
  writer.Int64(n);
  writer.EndObject();

  RefPtr<IIpcService> ipc = orvane::GetServiceAs<IIpcService>(provider_, orvane::kIpcServiceName);
  if (ipc) ipc->SendIpcMsg("probe_event", std::string(buffer.GetString(), buffer.GetSize()), false);
}

}  // namespace probe
