#include "plugin_manager_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "host_facts.h"
#include "orvane/log_service.h"
#include "orvane/path_service.h"
#include "orvane/plugin.h"
#include "service_log.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

constexpr const char* kSourceTag = source_tag::kPluginManager;

// Logical names with a rule of their own. The zazo module lives beside the executable unless
// "plugin_bin" holds a newer build, told by its version file.
constexpr const char kZazoVersionFile[] = "/zazo_version";
constexpr const char kPluginBinPathName[] = "plugin_bin";

// Compares a version text with the host's version tag as byte strings: the first
// min(length, 5) bytes as unsigned bytes, then the shorter text is the smaller. Note that
// this is not a numeric comparison: "9" is greater than "10_10".
bool IsNewerThanHostVersion(const std::string& version) {
  const size_t tag_length = std::strlen(kVersionTag);
  const size_t common = std::min(version.size(), tag_length);
  for (size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(version[i]);
    const auto b = static_cast<unsigned char>(kVersionTag[i]);
    if (a != b) return a > b;
  }
  return version.size() > tag_length;
}

// The trimmed content of "<plugin_bin>/zazo_version"; empty when "plugin_bin" is empty or not
// a directory (the file is then not even looked at), or the file is missing or unreadable.
std::string ReadZazoVersion(const std::string& plugin_bin) {
  if (plugin_bin.empty() || !zvt::CDirUtil::IsDir(plugin_bin)) return std::string();
  const std::string path = plugin_bin + kZazoVersionFile;
  if (!zvt::CFileUtil::IsFile(path)) return std::string();
  std::string content;
  if (!zvt::CFileUtil::ReadFullFile(path, content, kMaxReadFileBytes)) return std::string();
  return zvt::CStringUtil::stringTrimmed(content);
}

}  // namespace

std::string PluginFileName(const std::string& module) { return module + zvt::LibrarySuffix(); }

CPluginManagerImpl::CPluginManagerImpl(PluginManagerOptions options)
    : registry_(options.registry),
      app_dir_(options.app_dir.empty() ? zvt::CToolUtil::GetApplicationDirPath()
                                       : std::move(options.app_dir)) {}

bool CPluginManagerImpl::IsModuleLoaded(const std::string& module) {
  return modules_.find(module) != modules_.end();
}

bool CPluginManagerImpl::LoadModule(const std::string& module, const std::string& dir) {
  // One load per name: a second request for a loaded module succeeds whatever its directory.
  if (IsModuleLoaded(module)) {
    ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "LoadModule: %s Loaded.", module.c_str());
    return true;
  }
  const std::string path = (dir.empty() ? app_dir_ : dir) + "/" + PluginFileName(module);
  if (!zvt::CFileUtil::IsFile(path)) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "Can't find load file %s", path.c_str());
    return false;
  }
  auto loader = std::make_unique<zvt::CLibLoader>(path);
  if (!loader->load()) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "ModuleLoad Fail :%s %s", path.c_str(),
               loader->error().c_str());
    return false;
  }
  modules_.emplace(module, std::move(loader));
  ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "LoadModule : %s", path.c_str());
  return true;
}

void* CPluginManagerImpl::GetModuleFunc(const std::string& module, const std::string& func) {
  auto it = modules_.find(module);
  if (it == modules_.end()) {
    ServiceLog(orvane::kLogInfo, kSourceTag, __LINE__, "Module not load : %s", module.c_str());
    return nullptr;
  }
  if (!it->second->isload()) return nullptr;
  return it->second->resolve(func);
}

bool CPluginManagerImpl::ResolvePlugin(const std::string& logical_name, std::string& module,
                                       std::string& dir) {
  // A missing "plugin_bin" is a broken installation, not a plugin that cannot be found.
  std::string plugin_bin;
  RefPtr<IPathService> paths =
      orvane::GetServiceAs<IPathService>(registry_, orvane::kPathServiceName);
  const bool r = paths && paths->GetPath(kPluginBinPathName, plugin_bin);
  paths.reset();
  ORVANE_SERVICE_CHECK(r, kSourceTag);

  if (zvt::CStringUtil::stringEqual(logical_name, kPythonLoaderModeName, false)) {
    module = kZazoModeName;
    dir.clear();
  } else if (zvt::CStringUtil::stringEqual(logical_name, kZazoModeName, false)) {
    module = kZazoModeName;
    dir = IsNewerThanHostVersion(ReadZazoVersion(plugin_bin)) ? plugin_bin : std::string();
  } else {
    // An empty "plugin_bin" gets no special care: the first candidate is then "/<file>".
    const std::string file = PluginFileName(logical_name);
    if (zvt::CFileUtil::IsExists(plugin_bin + "/" + file)) {
      dir = plugin_bin;
    } else if (zvt::CFileUtil::IsExists(app_dir_ + "/" + file)) {
      dir.clear();
    } else {
      return false;
    }
    module = logical_name;
  }
  return !module.empty();
}

int32_t CPluginManagerImpl::CallEntryPoint(const std::string& module, InitCorvexModuleFunc init) {
  // An exception from the plugin must not end the startup thread (and the process): it is a
  // failed initialisation like a non-zero result.
  try {
    return init(registry_);
  } catch (const std::exception& error) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "plugin %s: %s threw: %s", module.c_str(),
               orvane::kPluginEntryName, error.what());
  } catch (...) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "plugin %s: %s threw: unknown exception",
               module.c_str(), orvane::kPluginEntryName);
  }
  return -1;
}

bool CPluginManagerImpl::MatchesHostAbi(const std::string& module) {
  // A plugin built by another compiler, against another standard library or another layout
  // of the interfaces would call the host through misplaced slots and misread its strings.
  // The tag function is a plain C function, safe to call whatever built the module.
  auto abi =
      reinterpret_cast<OrvanePluginAbiFunc>(GetModuleFunc(module, orvane::kPluginAbiFuncName));
  if (abi == nullptr) return true;  // built against an SDK that had no tag
  const char* tag = abi();
  if (tag != nullptr && std::strcmp(tag, orvane::kPluginAbiTag) == 0) return true;
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
             "plugin %s refused: built for \"%s\", this host needs \"%s\"", module.c_str(),
             tag != nullptr ? tag : "", orvane::kPluginAbiTag);
  return false;
}

bool CPluginManagerImpl::LoadPlugin(const std::string& logical_name) {
  std::string module;
  std::string dir;
  if (!ResolvePlugin(logical_name, module, dir)) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "Unknown plugin %s", logical_name.c_str());
    return false;
  }
  if (!LoadModule(module, dir)) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "plugin load failed: %s, path: %s",
               module.c_str(), dir.c_str());
    return false;
  }
  // The entry point runs on every successful LoadPlugin, also for a module loaded before,
  // unless the module was built for another binary layout.
  auto init =
      reinterpret_cast<InitCorvexModuleFunc>(GetModuleFunc(module, orvane::kPluginEntryName));
  if (init == nullptr || !MatchesHostAbi(module) || CallEntryPoint(module, init) != 0) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "plugin init failed: %s, path: %s",
               module.c_str(), dir.c_str());
    return false;
  }
  return true;
}

bool RegisterPluginMgrService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kPluginMgrServiceName)) return true;
  PluginManagerOptions options;
  options.registry = registry;
  RefPtr<IService> service(new (std::nothrow) CPluginManagerImpl(options));
  if (!service) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "PluginMgrService NULL.");
    return false;
  }
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
