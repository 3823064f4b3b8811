// ServiceProvider: the process-wide service registry a plugin receives in InitCorvexModule.
//
//   RefPtr<IPathService> paths =
//       orvane::GetServiceAs<IPathService>(provider, orvane::kPathServiceName);
//   if (paths) paths->GetPath("plugin_data", dir);
//
// Fetch a service for one operation and drop the reference afterwards; never keep it.
// All operations may be called from any thread.
#ifndef ORVANE_SERVICE_PROVIDER_H_
#define ORVANE_SERVICE_PROVIDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/ref_counted.h"
#include "orvane/service.h"

class ServiceProvider {
 public:
  // Files the service under its GetName() and keeps a reference. 0 on success; non-zero when
  // the service is null, has no name, or a service is registered under that name already (the
  // first one stays).
  virtual int32_t RegisterService(const RefPtr<IService>& service) = 0;
  // Removes the service filed under `name`; 0 when one was removed. The host never calls this
  // (services live until the process ends); it exists for tests that build their own world.
  virtual int32_t UnregisterService(const char* name) = 0;
  // The service registered under `name`, or null. The reference belongs to the caller.
  virtual RefPtr<IService> GetService(const char* name) = 0;
  // Appended after GetService, so the three operations above keep their slots and a plugin
  // built against an SDK without it still works. The names of the registered services in the
  // order they were registered (an unregistered name drops out; a name registered again goes
  // to the end). A plugin that calls it needs a host whose SDK has it, version 0.2 or later.
  virtual std::vector<std::string> GetServiceNames() = 0;

 protected:
  ~ServiceProvider() = default;
};

namespace orvane {
// Fetches `name` and views it as T without a checked cast: the registry name is the type
// contract. Null when nothing is registered under the name.
template <class T>
RefPtr<T> GetServiceAs(ServiceProvider* provider, const char* name) {
  if (provider == nullptr) return nullptr;
  RefPtr<IService> service = provider->GetService(name);
  return RefPtr<T>(static_cast<T*>(service.get()));
}
}  // namespace orvane

#endif  // ORVANE_SERVICE_PROVIDER_H_
