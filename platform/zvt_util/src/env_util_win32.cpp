// Environment settings on Windows: there is no set-uid start to guard against.
#include <cstdlib>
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
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return false;
  *value = text;
  return true;
}

bool CEnvUtil::CheckSameRealAndEffectiveIds(std::string* why) {
  why->clear();
  return true;
}

}  // namespace zvt
