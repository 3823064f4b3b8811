#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "zvt/time_util.h"

namespace {

using zvt::CTimeUtil;

// Sets the TZ variable for one test and restores it (and the library's zone rules) after.
class TimeUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TZ");
    had_tz_ = saved != nullptr;
    if (had_tz_) saved_tz_ = saved;
  }
  void TearDown() override {
    if (had_tz_) {
      SetTz(saved_tz_.c_str());
    } else {
#if defined(_WIN32)
      _putenv_s("TZ", "");
#else
      unsetenv("TZ");
#endif
    }
    CTimeUtil::UpdateDstFlag();
  }
  static void SetTz(const char* zone) {
#if defined(_WIN32)
    _putenv_s("TZ", zone);
#else
    setenv("TZ", zone, 1);
#endif
  }

  bool had_tz_ = false;
  std::string saved_tz_;
};

// Set by the test harness when the Windows build runs under Wine (tests/CMakeLists.txt).
bool RunsUnderWine() {
  const char* value = std::getenv("ORVANE_UNDER_WINE");
  return value != nullptr && std::string(value) == "1";
}

struct Expected {
  int64_t time;
  int year, month, day, hour, minute, second;
};

void ExpectParts(const Expected& e) {
  SCOPED_TRACE(std::to_string(e.time));
  EXPECT_EQ(CTimeUtil::GetYear(e.time), e.year);
  EXPECT_EQ(CTimeUtil::GetMonth(e.time), e.month);
  EXPECT_EQ(CTimeUtil::GetDayOfMonth(e.time), e.day);
  EXPECT_EQ(CTimeUtil::GetHour(e.time), e.hour);
  EXPECT_EQ(CTimeUtil::GetMinute(e.time), e.minute);
  EXPECT_EQ(CTimeUtil::GetSecond(e.time), e.second);
}

TEST_F(TimeUtilTest, LocalPartsInUtc) {
  SetTz("UTC0");
  CTimeUtil::UpdateDstFlag();
  const Expected cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {1700000000, 2023, 11, 14, 22, 13, 20},
      {1741158489, 2025, 3, 5, 7, 8, 9},
  };
  for (const Expected& e : cases) ExpectParts(e);
}

TEST_F(TimeUtilTest, ZoneChangesTakeEffectAfterUpdateDstFlag) {
  SetTz("UTC0");
  CTimeUtil::UpdateDstFlag();
  EXPECT_EQ(CTimeUtil::GetHour(0), 0);
  // Central European rules: +1 in winter, +2 in summer. The Windows C runtime reads only the
  // offset and the daylight name of TZ and applies its own (US) transition dates; the times
  // below lie far from the transitions of either rule set.
  SetTz("CET-1CEST,M3.5.0,M10.5.0/3");
  CTimeUtil::UpdateDstFlag();
  ExpectParts({1736942400, 2025, 1, 15, 13, 0, 0});  // 12:00 UTC in January
  ExpectParts({1735689599, 2025, 1, 1, 0, 59, 59});  // the year turns over locally first
  if (RunsUnderWine()) {
    // Wine's C runtime takes the offset from TZ but the daylight-saving dates from the host's
    // own zone, so on a host without daylight saving (UTC) it never shifts to summer time.
    // Windows does; only the winter cases above are checked here.
    return;
  }
  ExpectParts({1751371200, 2025, 7, 1, 14, 0, 0});  // 12:00 UTC in July
}

TEST_F(TimeUtilTest, CurrentTimeIsTheWallClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = CTimeUtil::GetCurrentDataTime();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
