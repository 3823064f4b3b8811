// The environment settings (the set-uid refusal is checked end to end, test_start_frame.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zvt/env_util.h"

namespace {

using zvt::CEnvUtil;

void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

TEST(EnvUtilTest, GetSettingTellsUnsetFromEmpty) {
  constexpr char kName[] = "ORVANE_ENV_UTIL_TEST";
  struct Case {
    const char* value;  // nullptr: unset
    bool set;
  };
  const Case cases[] = {
    {"/run/orvane-test", true},
    {"with spaces and = signs", true},
#if !defined(_WIN32)
    // Windows' _putenv_s with "" removes the variable, so "set but empty" is POSIX only.
    {"", true},
#endif
    {nullptr, false},
  };
  for (const Case& c : cases) {
    SetEnvironment(kName, c.value);
    std::string value = "stale";
    EXPECT_EQ(CEnvUtil::GetSetting(kName, &value), c.set) << (c.value ? c.value : "(unset)");
    const std::string expected = c.value == nullptr ? "" : c.value;
    EXPECT_EQ(value, expected);
    EXPECT_EQ(CEnvUtil::GetSetting(kName), expected);
  }
}

}  // namespace
