// The named lock on a Windows mutex object: CreateMutexW, owned from the start;
// ERROR_ALREADY_EXISTS means another process created it first and still holds it.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "text_win32.h"
#include "zvt/env_util.h"
#include "zvt/named_mutex.h"

namespace zvt {

std::string CNamedMutex::RuntimeDir() {
  // Only the POSIX lock files live in a directory; it is kept for callers that print it.
  return CEnvUtil::GetSetting("ORVANE_RUN_DIR");
}

CNamedMutex::Result CNamedMutex::Acquire(const std::string& name, const Options&,
                                         std::unique_ptr<CNamedMutex>& out, std::string& error) {
  error.clear();
  std::wstring wide;
  if (name.empty() || !os::NarrowToWide(name, &wide)) {
    error = "invalid mutex name '" + name + "'";
    return Result::kFailed;
  }
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide.c_str());
  const DWORD code = ::GetLastError();
  if (mutex == nullptr) {
    // ERROR_ACCESS_DENIED: the name exists under a security descriptor that keeps us out,
    // which only another holder's object can have.
    if (code == ERROR_ACCESS_DENIED) return Result::kAlreadyExists;
    error = "cannot create mutex '" + name + "' (error " + std::to_string(code) + ")";
    return Result::kFailed;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return Result::kAlreadyExists;
  }
  out.reset(new CNamedMutex(std::vector<intptr_t>{reinterpret_cast<intptr_t>(mutex)}));
  return Result::kAcquired;
}

void CNamedMutex::Release() {
  for (intptr_t handle : handles_) {
    HANDLE mutex = reinterpret_cast<HANDLE>(handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
  handles_.clear();
}

CNamedMutex::~CNamedMutex() { Release(); }

}  // namespace zvt
