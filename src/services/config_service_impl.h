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

class ConfigServiceImpl final : public IConfigService {
 public:
  static constexpr uint32_t kRemovePollPeriodMs = 100;
  static constexpr int kRemovePollAttempts = 199;

  // `remove_poll_period_ms` is how long RemoveListener sleeps between its checks of a running
  // notification (tests shorten it).
  explicit ConfigServiceImpl(uint32_t remove_poll_period_ms = kRemovePollPeriodMs)
      : remove_poll_period_ms_(remove_poll_period_ms) {}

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
    ConfigEntry() { nextId.store(100); }
    zvt::CMutexUtil mutex;
    // Guarded by mutex:
    RefPtr<IConfig> config;
    std::map<int32_t, ConfigListener> listeners;
    // The listener most recently taken for notification by a running pass; -1 when none runs.
    int32_t dispatchingId = -1;
    // Changed only by atomic operations.
    std::atomic<int32_t> nextId;
  };

  ~ConfigServiceImpl() override = default;

  // The entry of `name`; creates it when `create` is set. Entries are never removed, so the
  // pointer stays valid after the service mutex is released. Null when absent and not created.
  ConfigEntry* FindEntry(const std::string& name, bool create);

  // Constant after construction
  const uint32_t remove_poll_period_ms_;

  zvt::CMutexUtil mutex_;
  std::map<std::string, std::unique_ptr<ConfigEntry>> entries_;  // guarded by mutex_
};

// Creates and registers the configuration service unless one is registered. True when the
// registration succeeded or a service was there already.
bool RegisterConfigService();

// The configuration published under "cmdline", or null before the command line was parsed.
RefPtr<IConfig> GetCmdlineConfig();

#endif  // ORVANE_SRC_SERVICES_CONFIG_SERVICE_IMPL_H_
