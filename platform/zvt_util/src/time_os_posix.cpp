// Wall-clock time and local calendar conversion (localtime_r, tzset).
#include <time.h>

#include "util_os.h"

namespace zvt {
namespace os {

int64_t WallClockSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

bool ToLocalTime(int64_t seconds, LocalTimeParts* parts) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm local {};
  if (::localtime_r(&value, &local) == nullptr) return false;
  parts->year = local.tm_year + 1900;
  parts->month = local.tm_mon + 1;
  parts->day = local.tm_mday;
  parts->hour = local.tm_hour;
  parts->minute = local.tm_min;
  parts->second = local.tm_sec;
  return true;
}

void ReloadTimeZone() { ::tzset(); }

}  // namespace os
}  // namespace zvt
