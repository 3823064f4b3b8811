// CPluginManagerImpl: the "plugin_mgr_service". Turns a logical plugin name into a module
// file, loads each module once and calls its InitCorvexModule entry point with the process's
// service registry.
//
// Modules are never unloaded: the table owns one loader per loaded module and keeps it for the
// life of the manager (the life of the process once registered). The table has no lock:
// loading happens on the startup thread before plugins start threads of their own, and later
// lookups from other threads only read it. An entry point that throws counts as one that
// refused the load.
#ifndef ORVANE_SRC_PLUGIN_PLUGIN_MANAGER_IMPL_H_
#define ORVANE_SRC_PLUGIN_PLUGIN_MANAGER_IMPL_H_

#include <map>
#include <memory>
#include <string>

#include "orvane/plugin.h"
#include "orvane/plugin_mgr_service.h"
#include "zvt/lib_loader.h"
#include "zvt/service_registry.h"

namespace orvane {

// The file name of a module on this platform: the module name followed by the library suffix
// ("probe" -> "probe.so" on Linux, "probe.dll" on Windows).
std::string PluginFileName(const std::string& module);

// What a plugin manager depends on; the defaults are the running host's.
struct PluginManagerOptions {
  // Where the "plugin_bin" path is looked up, and the registry handed to every plugin's
  // InitCorvexModule.
  ServiceProvider* registry = GetServiceProvider();
  // Stands in for the executable's directory: an empty load directory means it, and name
  // resolution falls back to it. "" = the executable's directory.
  std::string app_dir;
};

class CPluginManagerImpl final : public IPluginMgrService {
 public:
  explicit CPluginManagerImpl(PluginManagerOptions options = PluginManagerOptions());

  const char* GetName() override { return orvane::kPluginMgrServiceName; }
  bool LoadModule(const std::string& module, const std::string& dir) override;
  // Null, after logging "Module not load : <module>", when the module was never loaded.
  void* GetModuleFunc(const std::string& module, const std::string& func) override;
  bool IsModuleLoaded(const std::string& module) override;
  bool LoadPlugin(const std::string& logical_name) override;

 private:
  ~CPluginManagerImpl() override = default;

  // Where the module serving `logical_name` lies: `dir` is the directory to load from, empty
  // for the application directory. False when no module serves the name. Aborts the process
  // when the path service has no "plugin_bin" path.
  bool ResolvePlugin(const std::string& logical_name, std::string& module, std::string& dir);
  // Runs the module's entry point with the process's registry and returns its result. An
  // exception it throws is logged (level 2, with the module name) and returns -1, so the
  // caller reports a failed initialisation.
  int32_t CallEntryPoint(const std::string& module, InitCorvexModuleFunc init);
  // False, after logging why, when the module names a binary layout other than this host's
  // (its OrvanePluginAbi export); true when it names this one or none.
  bool MatchesHostAbi(const std::string& module);

  // Constant after construction
  ServiceProvider* const registry_;
  const std::string app_dir_;
  // Filled only on the startup thread; see the class comment.
  std::map<std::string, std::unique_ptr<zvt::CLibLoader>> modules_;
};

// Creates and registers the plugin manager in `registry` unless "plugin_mgr_service" is
// registered already. True when a plugin manager is registered afterwards.
bool RegisterPluginMgrService(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_PLUGIN_PLUGIN_MANAGER_IMPL_H_
