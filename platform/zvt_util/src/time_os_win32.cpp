// Wall-clock time and local calendar conversion on Windows. The local conversion goes through
// the C runtime (_localtime64_s, _tzset), which follows the TZ variable when it is set and the
// system's time zone otherwise, as Windows programs built on the C runtime do.
#include <windows.h>

#include <ctime>

#include "util_os.h"

namespace zvt {
namespace os {
namespace {

// FILETIME counts 100 ns intervals since 1601-01-01 UTC.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

}  // namespace

int64_t WallClockSeconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t units =
      (static_cast<uint64_t>(now.dwHighDateTime) << 32) | static_cast<uint64_t>(now.dwLowDateTime);
  return static_cast<int64_t>((units - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond);
}

bool ToLocalTime(int64_t seconds, LocalTimeParts* parts) {
  const __time64_t value = static_cast<__time64_t>(seconds);
  struct tm local {};
  if (::_localtime64_s(&local, &value) != 0) return false;
  parts->year = local.tm_year + 1900;
  parts->month = local.tm_mon + 1;
  parts->day = local.tm_mday;
  parts->hour = local.tm_hour;
  parts->minute = local.tm_min;
  parts->second = local.tm_sec;
  return true;
}

void ReloadTimeZone() { ::_tzset(); }

}  // namespace os
}  // namespace zvt
