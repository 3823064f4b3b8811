// The base library: the process-wide service registry.
//
// GetServiceProvider() returns the one registry of the process (never null). It answers
// lookups from any number of threads at once: the table sits behind a reader-writer lock, so
// concurrent GetService calls share the read side and only registration takes the write side.
// A second registration under a name that is taken fails with kRegistryNameTaken and leaves
// the first service in place.
#ifndef ZVT_SERVICE_REGISTRY_H_
#define ZVT_SERVICE_REGISTRY_H_

#include <map>
#include <string>
#include <vector>

#include "orvane/service_provider.h"
#include "zvt/lock_util.h"

namespace zvt {

enum RegistryStatus : int32_t {
  kRegistryOk = 0,
  kRegistryInvalidService = 1,  // null service or empty name
  kRegistryNameTaken = 2,
  kRegistryNotFound = 3,
};

// A registry. The process uses the one from GetServiceProvider(); tests may build their own.
class ServiceRegistry final : public ServiceProvider {
 public:
  ServiceRegistry() = default;
  ~ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  int32_t RegisterService(const RefPtr<IService>& service) override;
  int32_t UnregisterService(const char* name) override;
  RefPtr<IService> GetService(const char* name) override;
  std::vector<std::string> GetServiceNames() override;

 private:
  CReadWriteLockUtil mutex_;
  std::map<std::string, RefPtr<IService>, std::less<>> services_ ZVT_GUARDED_BY(mutex_);
  // The keys of services_ in registration order.
  std::vector<std::string> order_ ZVT_GUARDED_BY(mutex_);
};

}  // namespace zvt

// The process-wide registry; created on first use, never destroyed (services live until the
// process ends, also while exit handlers run).
ServiceProvider* GetServiceProvider();

#endif  // ZVT_SERVICE_REGISTRY_H_
