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

bool LocalCalendar(int64_t seconds, std::tm* local) {
  const time_t value = static_cast<time_t>(seconds);
  return ::localtime_r(&value, local) != nullptr;
}

void ReloadTimeZone() { ::tzset(); }

}  // namespace os
}  // namespace zvt
