// Environment settings through secure_getenv, and the real/effective id comparison.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zvt/env_util.h"

namespace zvt {

std::string CEnvUtil::GetSetting(const char* name) {
  std::string value;
  GetSetting(name, &value);
  return value;
}

bool CEnvUtil::GetSetting(const char* name, std::string* value) {
  value->clear();
#if defined(__GLIBC__)
  // NULL in secure mode (AT_SECURE): a set-uid start takes nothing from its caller.
  const char* text = ::secure_getenv(name);  // NOLINT(concurrency-mt-unsafe)
#else
  const char* text = (::getuid() != ::geteuid() || ::getgid() != ::getegid())
                         ? nullptr
                         : ::getenv(name);  // NOLINT(concurrency-mt-unsafe)
#endif
  if (text == nullptr) return false;
  *value = text;
  return true;
}

bool CEnvUtil::CheckSameRealAndEffectiveIds(std::string* why) {
  why->clear();
  const uid_t uid = ::getuid();
  const uid_t euid = ::geteuid();
  const gid_t gid = ::getgid();
  const gid_t egid = ::getegid();
  if (uid != euid) {
    *why = "the real and effective user ids differ (uid " + std::to_string(uid) + ", euid " +
           std::to_string(euid) + ")";
    return false;
  }
  if (gid != egid) {
    *why = "the real and effective group ids differ (gid " + std::to_string(gid) + ", egid " +
           std::to_string(egid) + ")";
    return false;
  }
  return true;
}

}  // namespace zvt
