#include "zvt/time_util.h"

#include "util_os.h"

namespace zvt {
namespace {

os::LocalTimeParts Parts(int64_t time, bool* ok) {
  os::LocalTimeParts parts;
  *ok = os::ToLocalTime(time, &parts);
  return parts;
}

}  // namespace

int64_t CTimeUtil::GetCurrentDataTime() { return os::WallClockSeconds(); }

int CTimeUtil::GetYear(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.year : -1;
}

int CTimeUtil::GetMonth(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.month : -1;
}

int CTimeUtil::GetDayOfMonth(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.day : -1;
}

int CTimeUtil::GetHour(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.hour : -1;
}

int CTimeUtil::GetMinute(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.minute : -1;
}

int CTimeUtil::GetSecond(int64_t time) {
  bool ok = false;
  const os::LocalTimeParts parts = Parts(time, &ok);
  return ok ? parts.second : -1;
}

void CTimeUtil::UpdateDstFlag() { os::ReloadTimeZone(); }

}  // namespace zvt
