// ConfigServiceImpl: the "config_service", a store of named IConfig snapshots with listeners.
//
// Thread-safety: every operation may be called from any thread. The service mutex guards only
// the name -> entry map; each entry has its own mutex. Listeners run on the publishing thread
// with no lock held, so they may call back into the service (also on the same name).
#ifndef ORVANE_SRC_SERVICES_CONFIG_SERVICE_IMPL_H_
#define ORVANE_SRC_SERVICES_CONFIG_SERVICE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "orvane/config_service.h"
#include "zvt/lock_util.h"
#include "zvt/service_registry.h"

namespace orvane {

// What a configuration service depends on; the defaults are the running host's.
struct ConfigServiceOptions {
  static constexpr uint32_t kRemovePollPeriodMs = 100;
  static constexpr int32_t kFirstListenerId = 101;

  // How long RemoveListener sleeps between its checks of a running notification.
  uint32_t remove_poll_period_ms = kRemovePollPeriodMs;
  // The first listener id of every name. The ids count up from here to the largest int32_t
  // and then start again at kFirstListenerId; tests start near the top to see the wrap.
  int32_t first_listener_id = kFirstListenerId;
};

class ConfigServiceImpl final : public IConfigService {
 public:
  static constexpr int kRemovePollAttempts = 199;

  explicit ConfigServiceImpl(ConfigServiceOptions options = ConfigServiceOptions())
      : options_(options) {}

  const char* GetName() override { return orvane::kConfigServiceName; }
  int32_t AddListener(const std::string& name, ConfigChangeCallback callback,
                      void* context) override;
  bool RemoveListener(const std::string& name, int32_t listenerId) override;
  RefPtr<IConfig> GetConfig(const char* name) override;
  bool SetConfig(const char* name, const RefPtr<IConfig>& config) override;

 private:
  struct ConfigListener {
    int32_t id;
    ConfigChangeCallback callback;
    void* context;
  };

  struct ConfigEntry {
    explicit ConfigEntry(int32_t first_id) : nextId(first_id) {}
    zvt::CMutexUtil mutex;
    RefPtr<IConfig> config ZVT_GUARDED_BY(mutex);
    std::map<int32_t, ConfigListener> listeners ZVT_GUARDED_BY(mutex);
    // The listener most recently taken for notification by a running pass; -1 when none runs.
    int32_t dispatchingId ZVT_GUARDED_BY(mutex) = -1;
    // The id the next AddListener hands out. Changed only by compare-and-swap, so it never
    // passes the largest int32_t: after it the ids start again at kFirstListenerId.
    std::atomic<int32_t> nextId;
  };

  ~ConfigServiceImpl() override = default;

  // The entry of `name`; creates it when `create` is set. Entries are never removed, so the
  // pointer stays valid after the service mutex is released. Null when absent and not created.
  ConfigEntry* FindEntry(const std::string& name, bool create);

  // Constant after construction
  const ConfigServiceOptions options_;

  zvt::CMutexUtil mutex_;
  std::map<std::string, std::unique_ptr<ConfigEntry>> entries_ ZVT_GUARDED_BY(mutex_);
};

// Creates and registers the configuration service in `registry` unless one is registered. True
// when the registration succeeded or a service was there already.
bool RegisterConfigService(ServiceProvider* registry = GetServiceProvider());

// The configuration published under "cmdline" in `registry`'s configuration service, or null
// before the command line was parsed.
RefPtr<IConfig> GetCmdlineConfig(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_CONFIG_SERVICE_IMPL_H_
