// CPluginManagerImpl against real modules: the test plugins (countinit, failinit, noentry, ...) are
// copied into a temporary application directory and a temporary "plugin_bin" under the module
// names each case needs. The process registry carries a real path service and a log service
// that records every line.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/recording_log_service.h"
#include "orvane/log_service.h"
#include "orvane/plugin.h"
#include "path_service_impl.h"
#include "plugin_manager_impl.h"
#include "service_log.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace fs = std::filesystem;

namespace {

using orvane_test::RecordingLogService;

int CountLogged(int32_t level, const std::string& text) {
  return RecordingLogService::Count(level, text);
}

std::string FindLogged(int32_t level, const std::string& prefix) {
  return RecordingLogService::FindPrefix(level, prefix);
}

std::string RandomSuffix() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

using CountFunc = int32_t (*)();
using ProviderFunc = ServiceProvider* (*)();

class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvane_plugin_manager_" + RandomSuffix());
    app_dir_ = (root_ / "app").string();
    plugin_bin_ = (root_ / "plugin_bin").string();
    fs::create_directories(app_dir_);
    fs::create_directories(plugin_bin_);

    ASSERT_TRUE(RecordingLogService::Install());
    paths_ = CreatePathService(&registry_);
    ASSERT_TRUE(paths_);
    PluginManagerOptions options;
    options.registry = &registry_;
    options.app_dir = app_dir_;
    manager_ = new CPluginManagerImpl(options);
  }

  void TearDown() override {
    manager_ = nullptr;
    paths_ = nullptr;
    RecordingLogService::Uninstall();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void PublishPluginBin(const std::string& path) { paths_->SetPath("plugin_bin", path); }

  // Copies a built test plugin into `dir` as the file of `module`.
  static void Install(const char* built_plugin, const std::string& dir, const std::string& module) {
    fs::copy_file(built_plugin, fs::path(dir) / PluginFileName(module),
                  fs::copy_options::overwrite_existing);
  }

  static void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  // The countinit copy loaded as `module`: how often its entry point ran.
  int32_t InitCalls(const std::string& module) {
    auto count = reinterpret_cast<CountFunc>(manager_->GetModuleFunc(module, "CountInitCalls"));
    return count ? count() : -1;
  }

  fs::path root_;
  std::string app_dir_;
  std::string plugin_bin_;
  zvt::ServiceRegistry registry_;  // first: the services below go before it
  RefPtr<PathServiceImpl> paths_;
  RefPtr<CPluginManagerImpl> manager_;
};

// ---- Resolution: which directory a logical name loads from -------------------------------

enum class PluginBin { kDirectory, kEmpty, kNotADirectory };
enum class Outcome { kFromPluginBin, kFromAppDir, kUnknown, kFileMissing };

struct ResolveCase {
  const char* label;
  const char* logical_name;
  const char* module;  // the module the name should resolve to
  PluginBin plugin_bin;
  const char* zazo_version;  // content of "<plugin_bin>/zazo_version"; null: no file
  bool in_plugin_bin;        // a copy of the module lies in "plugin_bin"
  bool in_app_dir;           // a copy lies beside the executable
  Outcome outcome;
};

const ResolveCase kResolveCases[] = {
    {"zazo_newer_version", "zazo", "zazo", PluginBin::kDirectory, "10_11\n", true, true,
     Outcome::kFromPluginBin},
    {"zazo_same_version", "zazo", "zazo", PluginBin::kDirectory, "10_10", true, true,
     Outcome::kFromAppDir},
    {"zazo_older_version", "zazo", "zazo", PluginBin::kDirectory, "10_0", true, true,
     Outcome::kFromAppDir},
    {"zazo_empty_version", "zazo", "zazo", PluginBin::kDirectory, "", true, true,
     Outcome::kFromAppDir},
    {"zazo_no_version_file", "zazo", "zazo", PluginBin::kDirectory, nullptr, true, true,
     Outcome::kFromAppDir},
    // Byte-string order, not numeric: "9" sorts after "10_10".
    {"zazo_version_9", "zazo", "zazo", PluginBin::kDirectory, "9", true, true,
     Outcome::kFromPluginBin},
    // Equal first five bytes: the longer text is the greater.
    {"zazo_longer_version", "zazo", "zazo", PluginBin::kDirectory, "10_100", true, true,
     Outcome::kFromPluginBin},
    {"zazo_plugin_bin_empty", "zazo", "zazo", PluginBin::kEmpty, nullptr, false, true,
     Outcome::kFromAppDir},
    {"zazo_plugin_bin_not_a_directory", "zazo", "zazo", PluginBin::kNotADirectory, nullptr, false,
     true, Outcome::kFromAppDir},
    // The zazo rule does not look for the file: a newer version names "plugin_bin" even when
    // the module is missing there, and the load then fails.
    {"zazo_newer_version_file_missing", "zazo", "zazo", PluginBin::kDirectory, "10_11", false, true,
     Outcome::kFileMissing},
    {"python_loader_ignores_version", "NimbraPythonLoader", "zazo", PluginBin::kDirectory, "10_11",
     true, true, Outcome::kFromAppDir},
    {"name_in_both_prefers_plugin_bin", "myplug", "myplug", PluginBin::kDirectory, nullptr, true,
     true, Outcome::kFromPluginBin},
    {"name_only_in_plugin_bin", "myplug", "myplug", PluginBin::kDirectory, nullptr, true, false,
     Outcome::kFromPluginBin},
    {"name_only_beside_executable", "myplug", "myplug", PluginBin::kDirectory, nullptr, false, true,
     Outcome::kFromAppDir},
    {"name_nowhere", "myplug", "myplug", PluginBin::kDirectory, nullptr, false, false,
     Outcome::kUnknown},
    {"name_with_empty_plugin_bin", "myplug", "myplug", PluginBin::kEmpty, nullptr, false, true,
     Outcome::kFromAppDir},
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class PluginResolveTest : public PluginManagerTest,
                          public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(PluginResolveTest, LoadsFromTheExpectedDirectory) {
  const ResolveCase& c = GetParam();
  std::string published = plugin_bin_;
  if (c.plugin_bin == PluginBin::kEmpty) published.clear();
  if (c.plugin_bin == PluginBin::kNotADirectory) {
    published = (root_ / "plugin_bin_file").string();
    WriteFile(published, "not a directory");
  }
  PublishPluginBin(published);
  if (c.zazo_version != nullptr) WriteFile(fs::path(plugin_bin_) / "zazo_version", c.zazo_version);
  if (c.in_plugin_bin) Install(ORVANE_TEST_PLUGIN_COUNTINIT, plugin_bin_, c.module);
  if (c.in_app_dir) Install(ORVANE_TEST_PLUGIN_COUNTINIT, app_dir_, c.module);

  const bool loaded = manager_->LoadPlugin(c.logical_name);

  const std::string file = PluginFileName(c.module);
  switch (c.outcome) {
    case Outcome::kFromPluginBin:
    case Outcome::kFromAppDir: {
      const std::string dir = c.outcome == Outcome::kFromPluginBin ? published : app_dir_;
      EXPECT_TRUE(loaded);
      EXPECT_EQ(CountLogged(orvane::kLogInfo, "LoadModule : " + dir + "/" + file), 1);
      EXPECT_EQ(InitCalls(c.module), 1);
      break;
    }
    case Outcome::kUnknown:
      EXPECT_FALSE(loaded);
      EXPECT_EQ(CountLogged(orvane::kLogError, std::string("Unknown plugin ") + c.logical_name), 1);
      EXPECT_FALSE(manager_->IsModuleLoaded(c.module));
      break;
    case Outcome::kFileMissing:
      EXPECT_FALSE(loaded);
      EXPECT_EQ(CountLogged(orvane::kLogError, "Can't find load file " + published + "/" + file),
                1);
      EXPECT_EQ(CountLogged(orvane::kLogError, std::string("plugin load failed: ") + c.module +
                                                   ", path: " + published),
                1);
      EXPECT_FALSE(manager_->IsModuleLoaded(c.module));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PluginResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const ::testing::TestParamInfo<ResolveCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

// ---- Loading and initialising ------------------------------------------------------------

TEST_F(PluginManagerTest, LoadingTwiceRunsTheEntryPointTwiceWithTheProcessRegistry) {
  PublishPluginBin(plugin_bin_);
  Install(ORVANE_TEST_PLUGIN_COUNTINIT, app_dir_, "counter");

  EXPECT_TRUE(manager_->LoadPlugin("counter"));
  EXPECT_TRUE(manager_->LoadPlugin("counter"));

  EXPECT_EQ(InitCalls("counter"), 2);
  EXPECT_EQ(CountLogged(orvane::kLogInfo, "LoadModule: counter Loaded."), 1);
  EXPECT_EQ(
      CountLogged(orvane::kLogInfo, "LoadModule : " + app_dir_ + "/" + PluginFileName("counter")),
      1);
  auto last_provider =
      reinterpret_cast<ProviderFunc>(manager_->GetModuleFunc("counter", "LastInitProvider"));
  ASSERT_NE(last_provider, nullptr);
  EXPECT_EQ(last_provider(), &registry_) << "the plugin gets the manager's registry";
}

TEST_F(PluginManagerTest, FailedInitialisationKeepsTheModuleLoaded) {
  PublishPluginBin(plugin_bin_);
  Install(ORVANE_TEST_PLUGIN_FAILINIT, plugin_bin_, "failinit");
  Install(ORVANE_TEST_PLUGIN_NOENTRY, plugin_bin_, "noentry");

  for (const std::string module : {"failinit", "noentry"}) {
    SCOPED_TRACE(module);
    EXPECT_FALSE(manager_->LoadPlugin(module));
    EXPECT_EQ(
        CountLogged(orvane::kLogError, "plugin init failed: " + module + ", path: " + plugin_bin_),
        1);
    EXPECT_TRUE(manager_->IsModuleLoaded(module));
  }
  // The module without an entry point is loaded all the same: its other export resolves.
  EXPECT_NE(manager_->GetModuleFunc("noentry", "NotTheEntryPoint"), nullptr);
  EXPECT_EQ(manager_->GetModuleFunc("noentry", orvane::kPluginEntryName), nullptr);
}

// An entry point that throws is a failed initialisation: logged with the module name, then
// the usual failure line, and the process (this test) goes on.
TEST_F(PluginManagerTest, ThrowingEntryPointIsAFailedInitialisation) {
  struct Case {
    const char* module;
    const char* built_plugin;
    const char* what;  // the exception's text as logged
  };
  const Case cases[] = {
      {"throwinit", ORVANE_TEST_PLUGIN_THROWINIT, "init exploded"},
      {"throwother", ORVANE_TEST_PLUGIN_THROWOTHER, "unknown exception"},
  };
  PublishPluginBin(plugin_bin_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string module = c.module;
    Install(c.built_plugin, plugin_bin_, module);

    EXPECT_FALSE(manager_->LoadPlugin(module));
    EXPECT_EQ(
        CountLogged(orvane::kLogError, "plugin " + module + ": InitCorvexModule threw: " + c.what),
        1);
    EXPECT_EQ(
        CountLogged(orvane::kLogError, "plugin init failed: " + module + ", path: " + plugin_bin_),
        1);
    EXPECT_TRUE(manager_->IsModuleLoaded(module));
  }
}

// A plugin names the binary layout it was built for. One built for another layout is refused
// before its entry point runs (and stays loaded, like a failed initialisation); one that
// names none, built against an SDK without the tag, loads as before.
TEST_F(PluginManagerTest, APluginOfAnotherBinaryLayoutIsRefused) {
  struct Case {
    const char* module;
    const char* built_plugin;
    bool loads;
  };
  const Case cases[] = {
      {"abicurrent", ORVANE_TEST_PLUGIN_COUNTINIT, true},
      {"abinone", ORVANE_TEST_PLUGIN_ABINONE, true},
      {"abiforeign", ORVANE_TEST_PLUGIN_ABIFOREIGN, false},
  };
  PublishPluginBin(plugin_bin_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string module = c.module;
    Install(c.built_plugin, plugin_bin_, module);

    EXPECT_EQ(manager_->LoadPlugin(module), c.loads);
    EXPECT_EQ(InitCalls(module), c.loads ? 1 : 0);
    EXPECT_EQ(FindLogged(orvane::kLogError, "plugin " + module + " refused: ").empty(), c.loads);
    EXPECT_EQ(
        CountLogged(orvane::kLogError, "plugin init failed: " + module + ", path: " + plugin_bin_),
        c.loads ? 0 : 1);
    EXPECT_TRUE(manager_->IsModuleLoaded(module));
  }
  EXPECT_EQ(CountLogged(orvane::kLogError,
                        std::string("plugin abiforeign refused: built for \"orvane sdk layout ") +
                            ORVANE_SDK_ABI_LAYOUT + "; msvc; msvc stl; " + ORVANE_ABI_BITS +
                            "\", this host needs \"" + orvane::kPluginAbiTag + "\""),
            1);
  // A plugin built with this SDK carries the host's tag without doing anything for it.
  auto abi = reinterpret_cast<OrvanePluginAbiFunc>(
      manager_->GetModuleFunc("abicurrent", orvane::kPluginAbiFuncName));
  ASSERT_NE(abi, nullptr);
  EXPECT_STREQ(abi(), orvane::kPluginAbiTag);
  EXPECT_EQ(manager_->GetModuleFunc("abinone", orvane::kPluginAbiFuncName), nullptr);
}

TEST_F(PluginManagerTest, GetModuleFuncOfAModuleNeverLoadedIsNull) {
  EXPECT_EQ(manager_->GetModuleFunc("ghost", "InitCorvexModule"), nullptr);
  EXPECT_EQ(CountLogged(orvane::kLogInfo, "Module not load : ghost"), 1);
  EXPECT_FALSE(manager_->IsModuleLoaded("ghost"));
}

TEST_F(PluginManagerTest, FailedLoadsLeaveNoEntrySoALaterLoadRetries) {
  const std::string path = app_dir_ + "/" + PluginFileName("late");

  EXPECT_FALSE(manager_->LoadModule("late", ""));
  EXPECT_EQ(CountLogged(orvane::kLogError, "Can't find load file " + path), 1);

  WriteFile(path, "this is not a shared library");
  EXPECT_FALSE(manager_->LoadModule("late", ""));
  const std::string failure = FindLogged(orvane::kLogError, "ModuleLoad Fail :" + path + " ");
  EXPECT_GT(failure.size(), ("ModuleLoad Fail :" + path + " ").size())
      << "the loader's own error text is missing";
  EXPECT_FALSE(manager_->IsModuleLoaded("late"));

  Install(ORVANE_TEST_PLUGIN_COUNTINIT, app_dir_, "late");
  EXPECT_TRUE(manager_->LoadModule("late", ""));
  EXPECT_TRUE(manager_->IsModuleLoaded("late"));
  // LoadModule loads without initialising.
  EXPECT_EQ(InitCalls("late"), 0);
}

TEST_F(PluginManagerTest, ALoadedModuleIsNotLoadedAgainFromAnotherDirectory) {
  Install(ORVANE_TEST_PLUGIN_COUNTINIT, app_dir_, "mod");
  ASSERT_TRUE(manager_->LoadModule("mod", ""));
  EXPECT_TRUE(manager_->LoadModule("mod", (root_ / "elsewhere").string()));
  EXPECT_EQ(CountLogged(orvane::kLogInfo, "LoadModule: mod Loaded."), 1);
}

using PluginManagerDeathTest = PluginManagerTest;

TEST_F(PluginManagerDeathTest, MissingPluginBinAbortsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(_WIN32)
  // GoogleTest's simple regular expressions on Windows: no brackets.
  EXPECT_DEATH(manager_->LoadPlugin("anything"),
               "abort file:src/plugin_manager_impl line:\\d+ content:r");
#else
  EXPECT_DEATH(manager_->LoadPlugin("anything"),
               "abort file:src/plugin_manager_impl line:[0-9]+ content:r");
#endif
}

// ---- Registration ------------------------------------------------------------------------

TEST_F(PluginManagerTest, RegistrationCreatesOneServiceOnly) {
  ASSERT_TRUE(RegisterPluginMgrService(&registry_));
  RefPtr<IService> first = registry_.GetService(orvane::kPluginMgrServiceName);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "plugin_mgr_service");
  EXPECT_EQ(first->GetVersion(), kServiceVersion);

  EXPECT_TRUE(RegisterPluginMgrService(&registry_));
  EXPECT_EQ(registry_.GetService(orvane::kPluginMgrServiceName), first);
}

}  // namespace
