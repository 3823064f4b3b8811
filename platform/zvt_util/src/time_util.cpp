/*
 * Turns seconds since 1970 UTC into local calendar fields through the OS layer. Each getter
 * converts the whole time with Parts, keeps one field, and answers -1 when the conversion fails.
 * UpdateDstFlag re-reads the time-zone rules, so later conversions follow them.
 */
#include "zvt/time_util.h"

#include <ctime>

#include "util_os.h"

namespace zvt {
namespace {

struct LocalTimeParts {
  int year = 0;    // e.g. 2025
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The local calendar fields of `time`, counted from 1 where people count from 1; all zero
// (and `*ok` false) when the system cannot convert it.
LocalTimeParts Parts(int64_t time, bool* ok) {
  LocalTimeParts parts;
  std::tm local{};
  *ok = os::LocalCalendar(time, &local);
  if (!*ok) return parts;
  // std::tm counts years from 1900 and months from 0. For example, tm_year 125 and tm_mon 0 give
  // year 2025 and month 1.
  parts.year = local.tm_year + 1900;
  parts.month = local.tm_mon + 1;
  parts.day = local.tm_mday;
  parts.hour = local.tm_hour;
  parts.minute = local.tm_min;
  parts.second = local.tm_sec;
  return parts;
}

}  // namespace

int64_t CTimeUtil::GetCurrentDataTime() { return os::WallClockSeconds(); }

int CTimeUtil::GetYear(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  // Every getter checks ok rather than the field, because a failed Parts leaves the fields zero.
  return ok ? parts.year : -1;
}

int CTimeUtil::GetMonth(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.month : -1;
}

int CTimeUtil::GetDayOfMonth(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.day : -1;
}

int CTimeUtil::GetHour(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.hour : -1;
}

int CTimeUtil::GetMinute(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.minute : -1;
}

int CTimeUtil::GetSecond(int64_t time) {
  bool ok = false;
  const LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.second : -1;
}

// Conversions made before this call keep the old rules.
void CTimeUtil::UpdateDstFlag() { os::ReloadTimeZone(); }

}  // namespace zvt
