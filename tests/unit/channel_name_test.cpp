// ResolveChannelName: the legacy argument, then -c, then the built-in name of the run mode.
#include "channel_name.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config_service_impl.h"
#include "fixtures/recording_log_service.h"
#include "map_config.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

using orvane_test::RecordingLogService;

// Installs the recording log service before each test and removes it afterwards. A failed install
// stops the test in SetUp, before any resolver call could log into nothing.
class LogServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RecordingLogService::Install()); }
  void TearDown() override { RecordingLogService::Uninstall(); }
};

class ChannelNameTest : public LogServiceFixture {
 protected:
  // Runs the base SetUp first, so the log service is in place before the config service is
  // created. RegisterService returns 0 when it accepts the service.
  void SetUp() override {
    LogServiceFixture::SetUp();
    config_ = new ConfigServiceImpl();
    ASSERT_EQ(registry_->RegisterService(RefPtr<IService>(config_.get())), 0);
  }

  // Created with the fixture, so it already exists when SetUp registers the config service. The
  // nullopt cases below replace it.
  std::unique_ptr<zvt::ServiceRegistry> registry_ = std::make_unique<zvt::ServiceRegistry>();
  RefPtr<ConfigServiceImpl> config_;
};

TEST_F(ChannelNameTest, PrefersLegacyThenOptionThenBuiltInName) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    std::optional<Values> cmdline;  // unset: nothing published
    const char* logical_name;
    bool expected;
    const char* expected_name;
  };
  // Each row names a run mode and the "cmdline" values, if any. Trace: with old "legacy" and c
  // "option", the legacy argument wins. Empty old and c fall through to the built-in name of
  // "detect". Run modes match exactly, so "Detect" and "detect " get false.
  const Case cases[] = {
      {Values{{"old", "legacy"}, {"c", "option"}}, "detect", true, "legacy"},
      {Values{{"c", "option"}}, "detect", true, "option"},
      {Values{{"old", ""}, {"c", ""}}, "detect", true, "NimbraDetct"},
      {Values{}, "zazo", false, ""},
      {Values{}, "Detect", false, ""},
      {Values{}, "detect ", false, ""},
      {std::nullopt, "detect", true, "NimbraDetct"},
      {std::nullopt, "zazo", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical_name);
    if (c.cmdline) {
      Values values = *c.cmdline;
      // Each row with values replaces the published "cmdline" configuration, so no earlier row's
      // keys remain.
      config_->SetConfig("cmdline", RefPtr<IConfig>(new MapConfig(values)));
    } else {
      // A fresh registry and service with nothing published.
      registry_ = std::make_unique<zvt::ServiceRegistry>();
      config_ = new ConfigServiceImpl();
      ASSERT_EQ(registry_->RegisterService(RefPtr<IService>(config_.get())), 0);
    }
    // A non-empty starting value shows that the resolver overwrites the name, and that it clears
    // it when it returns false.
    std::string name = "stale";
    EXPECT_EQ(ResolveChannelName(c.logical_name, name, registry_.get()), c.expected);
    EXPECT_EQ(name, c.expected_name);
  }
}

}  // namespace
