// CEnvUtil: the settings the program takes from its environment, and the check that the
// process does not run with ids it was not started under.
//
//   const std::string dir = zvt::CEnvUtil::GetSetting("ORVANE_RUN_DIR");   // "" when unset
//
// Orvane runs as root and reads a handful of test and site overrides (ORVANE_*,
// XDG_RUNTIME_DIR) from its environment. Every such read goes through GetSetting, so that a
// process started with raised privileges never takes a setting from whoever started it.
// Thread-safe: the program never changes its own environment.
#ifndef ZVT_ENV_UTIL_H_
#define ZVT_ENV_UTIL_H_

#include <string>

namespace zvt {

class CEnvUtil {
 public:
  // The value of the environment variable `name`; "" when it is unset or empty, and on Linux
  // also when the process runs in secure mode (set-uid, set-gid or file capabilities:
  // secure_getenv). Windows: the plain value.
  static std::string GetSetting(const char* name);
  // The same, telling an unset variable (false) from one set to "" (true, `value` empty).
  static bool GetSetting(const char* name, std::string* value);
  // True when the real and effective user ids, and the real and effective group ids, are the
  // same (always on Windows). Otherwise false with `why` saying which differ.
  static bool CheckSameRealAndEffectiveIds(std::string* why);
};

}  // namespace zvt

#endif  // ZVT_ENV_UTIL_H_
