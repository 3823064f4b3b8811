// IPathService: where the host's directories are ("global_data", "data_path", "plugin_path",
// "script_path", "plugin_data", "plugin_log", "plugin_bin"). Filled once at startup, read-only
// afterwards; GetPath may be called from any thread.
#ifndef ORVANE_PATH_SERVICE_H_
#define ORVANE_PATH_SERVICE_H_

#include <string>

#include "orvane/service.h"

class IPathService : public IService {
 public:
  // Copies the path stored under `name` into `path` and returns true; returns false and leaves
  // `path` unchanged when the name is unknown. Names are case-sensitive.
  virtual bool GetPath(const std::string& name, std::string& path) = 0;

 protected:
  ~IPathService() override = default;
};

#endif  // ORVANE_PATH_SERVICE_H_
