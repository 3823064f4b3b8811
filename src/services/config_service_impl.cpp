#include "config_service_impl.h"

#include <exception>
#include <limits>
#include <vector>

#include "host_facts.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/service_registry.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kConfigService;

// Listeners are plugin code: an exception escaping one is logged with its id and name, and the
// pass goes on with the next listener.
void CallListener(ConfigChangeCallback callback, const char* name, int32_t id,
                  const RefPtr<IConfig>& old_config, const RefPtr<IConfig>& new_config,
                  void* context) {
  try {
    callback(name, id, old_config, new_config, context);
  } catch (const std::exception& error) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "config listener %d of %s threw: %s", id,
               name, error.what());
  } catch (...) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "config listener %d of %s threw a non-standard exception", id, name);
  }
}

}  // namespace

ConfigServiceImpl::ConfigEntry* ConfigServiceImpl::FindEntry(const std::string& name, bool create) {
  zvt::CMutexLockUtil lock(&mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end()) return it->second.get();
  if (!create) return nullptr;
  auto inserted = entries_.emplace(name, std::make_unique<ConfigEntry>(options_.first_listener_id));
  return inserted.first->second.get();
}

int32_t ConfigServiceImpl::AddListener(const std::string& name, ConfigChangeCallback callback,
                                       void* context) {
  ConfigEntry* entry = FindEntry(name, true);
  // Take the stored id and store its successor; after the largest int32_t the ids start again
  // at the first id, so they stay positive and never 0 without any signed overflow.
  int32_t id = entry->nextId.load();
  int32_t next = 0;
  do {
    next =
        id == std::numeric_limits<int32_t>::max() ? ConfigServiceOptions::kFirstListenerId : id + 1;
  } while (!entry->nextId.compare_exchange_weak(id, next));
  zvt::CMutexLockUtil lock(&entry->mutex);
  entry->listeners[id] = ConfigListener{id, callback, context};
  return id;
}

bool ConfigServiceImpl::RemoveListener(const std::string& name, int32_t listenerId) {
  ConfigEntry* entry = FindEntry(name, true);
  // The listener may be inside a running notification: check, then wait a period, at most
  // kRemovePollAttempts times (about 20 s with the default period).
  for (int attempt = 0; attempt < kRemovePollAttempts; ++attempt) {
    {
      zvt::CMutexLockUtil lock(&entry->mutex);
      if (entry->dispatchingId != listenerId) {
        return entry->listeners.erase(listenerId) > 0;
      }
    }
    zvt::CToolUtil::msleep(options_.remove_poll_period_ms);
  }
  return false;
}

RefPtr<IConfig> ConfigServiceImpl::GetConfig(const char* name) {
  if (name == nullptr) return nullptr;
  ConfigEntry* entry = FindEntry(name, false);
  if (entry == nullptr) return nullptr;
  zvt::CMutexLockUtil lock(&entry->mutex);
  return entry->config;
}

bool ConfigServiceImpl::SetConfig(const char* name, const RefPtr<IConfig>& config) {
  if (name == nullptr) return true;
  ConfigEntry* entry = FindEntry(name, true);
  RefPtr<IConfig> old_config;  // keeps the old object alive until the pass has ended
  std::vector<int32_t> ids;
  {
    zvt::CMutexLockUtil lock(&entry->mutex);
    old_config = entry->config;
    entry->config = config;
    ids.reserve(entry->listeners.size());
    for (const auto& listener : entry->listeners) ids.push_back(listener.first);
  }
  for (int32_t id : ids) {
    ConfigChangeCallback callback = nullptr;
    void* context = nullptr;
    {
      zvt::CMutexLockUtil lock(&entry->mutex);
      auto it = entry->listeners.find(id);
      if (it == entry->listeners.end()) continue;  // removed while the pass ran
      callback = it->second.callback;
      context = it->second.context;
      entry->dispatchingId = id;
    }
    if (callback) CallListener(callback, name, id, old_config, config, context);
  }
  if (!ids.empty()) {
    zvt::CMutexLockUtil lock(&entry->mutex);
    entry->dispatchingId = -1;
  }
  return true;
}

bool RegisterConfigService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kConfigServiceName)) return true;
  RefPtr<IService> service(new ConfigServiceImpl());
  return registry->RegisterService(service) == 0;
}

RefPtr<IConfig> GetCmdlineConfig(ServiceProvider* registry) {
  RefPtr<IConfigService> service =
      orvane::GetServiceAs<IConfigService>(registry, orvane::kConfigServiceName);
  if (!service) return nullptr;
  return service->GetConfig("cmdline");
}

}  // namespace orvane
