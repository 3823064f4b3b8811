// Windows has no set-user-ID start; the environment is the process's own.
#include <cstdlib>

#include "secure_environment.h"

namespace corvex_internal {

bool ReadSecureEnvironment(const char* name, std::string& value) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): never changed
  if (text == nullptr) return false;
  value = text;
  return true;
}

}  // namespace corvex_internal
