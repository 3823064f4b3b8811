// Who may own and open the system objects of this process on Windows: this user, SYSTEM and the
// Administrators, the same three the IPC pipe admits.
#ifndef ZVT_SRC_SECURITY_WIN32_H_
#define ZVT_SRC_SECURITY_WIN32_H_

#include <windows.h>

namespace zvt {
namespace os {

// This user, SYSTEM or the Administrators group.
bool IsTrustedOwner(PSID sid);
// A security descriptor for a named object of ours: owned by this user, and only this user,
// SYSTEM and the Administrators have access (the access list is protected, nothing is
// inherited). Built once and kept; null when this process's user cannot be read.
PSECURITY_DESCRIPTOR PrivateObjectSecurity();
// True when the kernel object behind `handle` is owned by one of the three; false also when
// its owner cannot be read.
bool KernelObjectOwnedByTrusted(HANDLE handle);

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_SECURITY_WIN32_H_
