/*
 * Keeps the name-to-directory table behind the path service. CreatePathService registers it and
 * hands it back, so that startup can fill it through SetPath.
 */
#include "path_service_impl.h"

#include "zvt/service_registry.h"

namespace orvane {

bool PathServiceImpl::GetPath(const std::string& name, std::string& path) {
  auto it = paths_.find(name);
  if (it == paths_.end()) return false;
  // Skips the copy when the caller passed the stored string itself as the out-parameter.
  if (&path != &it->second) path = it->second;
  return true;
}

bool PathServiceImpl::SetPath(const std::string& name, const std::string& path) {
  auto [it, inserted] = paths_.emplace(name, path);
  if (!inserted) it->second = path;
  return inserted;
}

RefPtr<PathServiceImpl> CreatePathService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kPathServiceName)) return nullptr;
  RefPtr<PathServiceImpl> service(new PathServiceImpl());
  registry->RegisterService(RefPtr<IService>(service));
  return service;
}

}  // namespace orvane
