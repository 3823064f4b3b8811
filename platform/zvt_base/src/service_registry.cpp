/*
 * Registration validates the service and its name outside the lock, then adds it to both services_
 * and order_ under the write lock; unregistration removes it from both, so the two always hold the
 * same names. Lookups and listing share the read lock.
 */
#include "zvt/service_registry.h"

#include <algorithm>
#include <string_view>

namespace zvt {

int32_t ServiceRegistry::RegisterService(const RefPtr<IService>& service) {
  if (!service) return kRegistryInvalidService;
  const char* name = service->GetName();
  if (name == nullptr || *name == '\0') return kRegistryInvalidService;
  CWriteLockUtil lock(&mutex_);
  auto [it, inserted] = services_.emplace(name, service);
  // emplace leaves an existing entry untouched, so a duplicate keeps the first service.
  if (!inserted) return kRegistryNameTaken;
  order_.push_back(it->first);
  return kRegistryOk;
}

int32_t ServiceRegistry::UnregisterService(const char* name) {
  if (name == nullptr) return kRegistryNotFound;
  RefPtr<IService> removed;  // released after the lock, so a destructor may use the registry
  {
    CWriteLockUtil lock(&mutex_);
    auto it = services_.find(std::string_view(name));
    if (it == services_.end()) return kRegistryNotFound;
    removed = std::move(it->second);
    // The find cannot miss, since registration pushed every key; it must run before
    // services_.erase(it) invalidates it->first.
    order_.erase(std::find(order_.begin(), order_.end(), it->first));
    services_.erase(it);
  }
  return kRegistryOk;
}

RefPtr<IService> ServiceRegistry::GetService(const char* name) {
  if (name == nullptr) return nullptr;
  CReadLockUtil lock(&mutex_);
  auto it = services_.find(std::string_view(name));
  if (it == services_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> ServiceRegistry::GetServiceNames() {
  CReadLockUtil lock(&mutex_);
  // Returns a copy, valid after later registrations.
  return order_;
}

}  // namespace zvt

ServiceProvider* GetServiceProvider() {
  // Deliberately leaked: exit handlers and late threads may still fetch services.
  static zvt::ServiceRegistry* registry = new zvt::ServiceRegistry();
  return registry;
}
