// The trusted owners and the private security descriptor of this process's named objects.
#include "security_win32.h"

// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace zvt {
namespace os {
namespace {

// This process's user, read once; empty when the token cannot be read.
const std::vector<BYTE>& OwnTokenUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> buffer;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      buffer.clear();
    }
    ::CloseHandle(token);
    return buffer;
  }();
  return user;
}

PSID OwnUserSid() {
  const std::vector<BYTE>& user = OwnTokenUser();
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

bool IsTrustedOwner(PSID sid) {
  PSID own = OwnUserSid();
  if (own != nullptr && ::EqualSid(sid, own)) return true;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

PSECURITY_DESCRIPTOR PrivateObjectSecurity() {
  // Leaked on purpose: objects may be created until the process ends.
  static const PSECURITY_DESCRIPTOR security = []() -> PSECURITY_DESCRIPTOR {
    PSID own = OwnUserSid();
    wchar_t* own_text = nullptr;
    if (own == nullptr || !::ConvertSidToStringSidW(own, &own_text)) return nullptr;
    // The owner is named, not left to the token's default (which may be the Administrators).
    const std::wstring sddl =
        std::wstring(L"O:") + own_text + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + own_text + L")";
    ::LocalFree(own_text);
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &made, nullptr)) {
      return nullptr;
    }
    return made;
  }();
  return security;
}

bool KernelObjectOwnedByTrusted(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && IsTrustedOwner(owner);
  ::LocalFree(descriptor);
  return trusted;
}

}  // namespace os
}  // namespace zvt
