// Thread ids and names on Windows.
#include <pthread.h>
#include <windows.h>

#include <string>

#include "text_win32.h"
#include "thread_os.h"

namespace zvt {
namespace os {
namespace {

// SetThreadDescription exists from Windows 10 1607 on; older kernels keep only our own table.
using SetThreadDescriptionProc = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionProc LookUpSetThreadDescription() {
  static const SetThreadDescriptionProc proc = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return static_cast<SetThreadDescriptionProc>(nullptr);
    return reinterpret_cast<SetThreadDescriptionProc>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return proc;
}

}  // namespace

int64_t CurrentOsThreadId() { return static_cast<int64_t>(::GetCurrentThreadId()); }

// std::thread runs on winpthreads in this toolchain (posix thread model): its native handle is
// the pthread_t, so that is the native thread recorded for an id.
uint64_t CurrentNativeThreadHandle() { return static_cast<uint64_t>(::pthread_self()); }

void SetCurrentThreadOsName(const std::string& name) {
  SetThreadDescriptionProc set_description = LookUpSetThreadDescription();
  if (set_description == nullptr) return;
  std::wstring wide;
  if (!NarrowToWide(name, &wide)) return;
  set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace os
}  // namespace zvt
