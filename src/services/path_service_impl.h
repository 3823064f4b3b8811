// PathServiceImpl: the "path_service" table from path name to directory. Filled by startup on
// the main thread before any other thread reads it, read-only afterwards; no lock.
#ifndef ORVANE_SRC_SERVICES_PATH_SERVICE_IMPL_H_
#define ORVANE_SRC_SERVICES_PATH_SERVICE_IMPL_H_

#include <map>
#include <string>

#include "orvane/path_service.h"
#include "zvt/service_registry.h"

namespace orvane {

class PathServiceImpl final : public IPathService {
 public:
  const char* GetName() override { return orvane::kPathServiceName; }
  bool GetPath(const std::string& name, std::string& path) override;
  // Stores `path` under `name`. True when the name was new; false when it replaced a value.
  bool SetPath(const std::string& name, const std::string& path);

 private:
  ~PathServiceImpl() override = default;

  std::map<std::string, std::string> paths_;
};

// Creates and registers the path service in `registry` and returns it for filling; null when
// a path service was registered already (nothing is created then).
RefPtr<PathServiceImpl> CreatePathService(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_PATH_SERVICE_IMPL_H_
