// IPluginMgrService: loads plugin modules and calls their InitCorvexModule entry point.
// Loading happens on the startup thread; lookups may come from any thread afterwards.
#ifndef ORVANE_PLUGIN_MGR_SERVICE_H_
#define ORVANE_PLUGIN_MGR_SERVICE_H_

#include <string>

#include "orvane/service.h"

class IPluginMgrService : public IService {
 public:
  // Loads `<dir>/<module><library suffix>` once (an empty dir is the application directory).
  // True when the module is loaded afterwards, also when it was loaded before.
  virtual bool LoadModule(const std::string& module, const std::string& dir) = 0;
  // An exported symbol of a loaded module, or null.
  virtual void* GetModuleFunc(const std::string& module, const std::string& func) = 0;
  virtual bool IsModuleLoaded(const std::string& module) = 0;
  // Resolves the logical name to a module, loads it and calls its entry point; true when the
  // entry point returned 0.
  virtual bool LoadPlugin(const std::string& logical_name) = 0;

 protected:
  ~IPluginMgrService() override = default;
};

#endif  // ORVANE_PLUGIN_MGR_SERVICE_H_
