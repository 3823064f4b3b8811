/*
 * Turns any mutex name into a single file-name component: letters, digits, '.', '_' and '-' pass
 * through, and every other byte becomes '%' plus two hex digits.
 */
#include "zvt/named_mutex.h"

#include <cstdio>

namespace zvt {

std::string CNamedMutex::SafeFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      // Four bytes fit '%', two digits and the NUL, so a space becomes "%20".
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      out += escaped;
    }
  }
  // "." and ".." are file-safe bytes but not safe names.
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  return out;
}

}  // namespace zvt
