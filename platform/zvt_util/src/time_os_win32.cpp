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

bool LocalCalendar(int64_t seconds, std::tm* local) {
  const __time64_t value = static_cast<__time64_t>(seconds);
  return ::_localtime64_s(local, &value) == 0;
}

void ReloadTimeZone() { ::_tzset(); }

}  // namespace os
}  // namespace zvt
