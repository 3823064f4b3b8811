// CTimeUtil: the wall-clock time and its local calendar parts.
//
//   int64_t now = zvt::CTimeUtil::GetCurrentDataTime();
//   int year = zvt::CTimeUtil::GetYear(now), month = zvt::CTimeUtil::GetMonth(now);
//
// Times are seconds since 1970-01-01 00:00:00 UTC; the Get* functions give the parts of that
// moment in the local time zone (daylight saving applied). Take one value and pass it to each
// Get* so that the parts belong together. Every function is thread-safe.
#ifndef ZVT_TIME_UTIL_H_
#define ZVT_TIME_UTIL_H_

#include <cstdint>

namespace zvt {

class CTimeUtil {
 public:
  // The current wall-clock time in seconds since the epoch.
  static int64_t GetCurrentDataTime();
  // Local calendar parts of `time`: the year (e.g. 2025), the month 1..12, the day 1..31, the
  // hour 0..23, the minute 0..59, the second 0..60. -1 when the time cannot be converted.
  static int GetYear(int64_t time);
  static int GetMonth(int64_t time);
  static int GetDayOfMonth(int64_t time);
  static int GetHour(int64_t time);
  static int GetMinute(int64_t time);
  static int GetSecond(int64_t time);
  // Re-reads the local time-zone rules (and so the daylight-saving state) from the system and
  // the TZ environment variable; later conversions use them.
  static void UpdateDstFlag();
};

}  // namespace zvt

#endif  // ZVT_TIME_UTIL_H_
