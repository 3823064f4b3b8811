#include "config_service_impl.h"

#include <vector>

#include "zvt/service_registry.h"
#include "zvt/tool_util.h"

ConfigServiceImpl::ConfigEntry* ConfigServiceImpl::FindEntry(const std::string& name,
                                                             bool create) {
  zvt::CMutexLockUtil lock(&mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end()) return it->second.get();
  if (!create) return nullptr;
  auto inserted = entries_.emplace(name, std::make_unique<ConfigEntry>());
  return inserted.first->second.get();
}

int32_t ConfigServiceImpl::AddListener(const std::string& name, ConfigChangeCallback callback,
                                       void* context) {
  ConfigEntry* entry = FindEntry(name, true);
  int32_t id = entry->nextId.fetch_add(1) + 1;
  if (id < 0) {
    // The counter wrapped: start again at 101. Only the thread that sees the negative value
    // still stored resets it; the others just take the next number.
    int32_t expected = id;
    entry->nextId.compare_exchange_strong(expected, 100);
    id = entry->nextId.fetch_add(1) + 1;
  }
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
    zvt::CToolUtil::msleep(remove_poll_period_ms_);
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
    if (callback) callback(name, id, old_config, config, context);
  }
  if (!ids.empty()) {
    zvt::CMutexLockUtil lock(&entry->mutex);
    entry->dispatchingId = -1;
  }
  return true;
}

bool RegisterConfigService() {
  ServiceProvider* registry = GetServiceProvider();
  if (registry->GetService(orvane::kConfigServiceName)) return true;
  RefPtr<IService> service(new ConfigServiceImpl());
  return registry->RegisterService(service) == 0;
}

RefPtr<IConfig> GetCmdlineConfig() {
  RefPtr<IConfigService> service = orvane::GetServiceAs<IConfigService>(
      GetServiceProvider(), orvane::kConfigServiceName);
  if (!service) return nullptr;
  return service->GetConfig("cmdline");
}
