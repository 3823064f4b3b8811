// Reading the process environment for settings that bound what a remote server can make the
// process do. On POSIX systems secure_getenv is used, so a set-user-ID start does not take
// limits from whoever started it. Kept apart so that the operating-system call sits in
// secure_environment_posix.cpp (or its Windows twin).
#ifndef CORVEX_COMMON_SRC_SECURE_ENVIRONMENT_H_
#define CORVEX_COMMON_SRC_SECURE_ENVIRONMENT_H_

#include <string>

namespace corvex_internal {

// The value of the environment variable `name`; false when it is unset (or, on POSIX, when
// the process runs with raised privileges from a set-user-ID or set-group-ID start). The
// process never changes its environment, so any thread may call.
bool ReadSecureEnvironment(const char* name, std::string& value);

}  // namespace corvex_internal

#endif  // CORVEX_COMMON_SRC_SECURE_ENVIRONMENT_H_
