// A plugin whose callbacks throw: a timer every 200 ms queues a message for its own IPC
// handler (as if the agent had sent it) and then throws; the handler throws too. The host must
// catch both, log them and go on, so each line shows up again at the next firing.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvane/ipc_service.h"
#include "orvane/plugin.h"
#include "orvane/service.h"
#include "orvane/timer_service.h"

namespace {

constexpr char kMessage[] = R"({"type":"throw_test","data":{}})";

ServiceProvider* g_provider = nullptr;

class ThrowingHandler final : public IIpcMsgHandler {
 public:
  bool OnIpcMessage(const std::string& /*type*/, const std::string& /*data*/) override {
    return false;
  }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value& /*data*/) override {
    if (type == "throw_test") throw std::runtime_error("handler exploded");
    return false;
  }
};

ThrowingHandler g_handler;

void OnTimer(int64_t /*timer_id*/, void* /*user_data*/) {
  if (RefPtr<IIpcService> ipc =
          orvane::GetServiceAs<IIpcService>(g_provider, orvane::kIpcServiceName)) {
    ipc->PushRecvData(kMessage, static_cast<int>(sizeof(kMessage) - 1));
  }
  throw std::runtime_error("timer exploded");
}

}  // namespace

ORVANE_PLUGIN_ENTRY int32_t InitCorvexModule(ServiceProvider* provider) {
  g_provider = provider;
  RefPtr<IIpcService> ipc = orvane::GetServiceAs<IIpcService>(provider, orvane::kIpcServiceName);
  RefPtr<ITimerService> timers =
      orvane::GetServiceAs<ITimerService>(provider, orvane::kTimerServiceName);
  if (!ipc || !timers || ipc->AddMsgHandler(&g_handler) == 0) return 1;
  return timers->StartTimerFunc(&OnTimer, 200, nullptr) > 0 ? 0 : 1;
}
