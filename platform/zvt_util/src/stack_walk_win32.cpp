// Stack walking on Windows with dbghelp's StackWalk64 (32-bit x86 frames), modules from the
// loader (GetModuleHandleExW + GetModuleFileNameW). The symbol handler is set up once, in
// normal context (the fatal-exception filter's installation does it); the walk inside the
// filter only reads it. Another thread's stack is walked from outside and from a copy: while
// the thread is suspended only its context and its stack's bytes are copied (system calls, no
// allocation, no loader or heap lock), then it runs on and the copy is walked. A thread stopped
// while it holds the heap or the loader lock would otherwise stop the walk too.
#include <windows.h>
// windows.h first: dbghelp.h relies on its types.
#include <dbghelp.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "debug_help_win32.h"
#include "zvt/stack_walk.h"

namespace zvt {
namespace os {
namespace {

std::atomic<DWORD> g_lock_owner{0};
bool g_symbols_ready = false;  // guarded by the dbghelp lock

}  // namespace

bool EnsureSymbolHandler() {
  if (g_symbols_ready) return true;
  // Deferred loads: a module's symbols are read when first asked for, not all at start. The
  // names stay as the module stores them (mangled), as the POSIX side gives them.
  ::SymSetOptions((::SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS |
                   SYMOPT_NO_PROMPTS) &
                  ~static_cast<DWORD>(SYMOPT_UNDNAME));
  g_symbols_ready = ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != 0;
  return g_symbols_ready;
}

bool LockDebugHelp(unsigned timeout_ms) {
  const DWORD me = ::GetCurrentThreadId();
  // The owner faulted inside dbghelp and is now in the crash path: it cannot wait for itself.
  if (g_lock_owner.load(std::memory_order_acquire) == me) return false;
  // The 32-bit tick: its difference is right across the wrap for waits this short, and it
  // is in every kernel (GetTickCount64 would keep the program from loading before Vista).
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD none = 0;
    if (g_lock_owner.compare_exchange_strong(none, me, std::memory_order_acquire)) return true;
    if (timeout_ms != INFINITE && ::GetTickCount() - start >= timeout_ms) return false;
    ::Sleep(1);
  }
}

void UnlockDebugHelp() { g_lock_owner.store(0, std::memory_order_release); }

}  // namespace os

namespace {

// How long a walk waits for another thread's symbol lookup before it goes ahead without the
// lock (a crashed thread cannot know whether the holder will ever run again).
constexpr unsigned kLockWaitMs = 2000;

// The module base of `address` for StackWalk64: dbghelp's module list knows the modules
// loaded when it started; a module loaded later (a plugin) is asked of the loader.
DWORD64 CALLBACK ModuleBaseOf(HANDLE process, DWORD64 address) {
  const DWORD64 base = ::SymGetModuleBase64(process, address);
  if (base != 0) return base;
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &module)) {
    return static_cast<DWORD64>(reinterpret_cast<uintptr_t>(module));
  }
  return 0;
}

// Walks `context` of `thread`, leaving out the first `skip` frames. `context` is changed.
// `read` serves the walk's memory reads (null: the process's memory). Called with the dbghelp
// lock held (or given up on).
size_t WalkLocked(HANDLE thread, CONTEXT& context, StackFrame* frames, size_t max, size_t skip,
                  PREAD_PROCESS_MEMORY_ROUTINE64 read = nullptr) {
  os::EnsureSymbolHandler();
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Eip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Ebp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Esp;
  frame.AddrStack.Mode = AddrModeFlat;
  size_t n = 0;
  // Each round writes a frame or uses up one to skip, so the loop ends.
  while (n < max) {
    if (!::StackWalk64(IMAGE_FILE_MACHINE_I386, ::GetCurrentProcess(), thread, &frame, &context,
                       read, &::SymFunctionTableAccess64, &ModuleBaseOf, nullptr) ||
        frame.AddrPC.Offset == 0) {
      break;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    frames[n++].pc = frame.AddrPC.Offset;
  }
  return n;
}

// At most this much of another thread's stack is copied, from its stack pointer upwards; the
// walk ends where the copy ends.
constexpr size_t kMaxStackCopy = size_t{256} * 1024;

// The copy of a stopped thread's stack. Guarded by the dbghelp lock, like the walk reading it.
struct StackCopy {
  uintptr_t start = 0;  // the address of the first byte copied (the stack pointer)
  size_t size = 0;      // bytes copied
  uintptr_t low = 0;    // the thread's stack, [low, high): addresses that only the copy serves
  uintptr_t high = 0;
};
StackCopy g_stack_copy;
unsigned char g_stack_bytes[kMaxStackCopy];

// StackWalk64's memory reads during the walk of a copy: the stack from the copy, other memory
// (code, module headers) from the process. A part of the stack outside the copy has changed
// since the thread ran on and is not read.
BOOL CALLBACK ReadFromCopy(HANDLE process, DWORD64 address, PVOID buffer, DWORD size,
                           LPDWORD read) {
  const StackCopy& copy = g_stack_copy;
  const DWORD64 end = address + size;
  if (read != nullptr) *read = 0;
  if (address >= copy.start && end <= static_cast<DWORD64>(copy.start) + copy.size) {
    std::memcpy(buffer, g_stack_bytes + (address - copy.start), size);
    if (read != nullptr) *read = size;
    return TRUE;
  }
  if (address < copy.high && end > copy.low) return FALSE;
  SIZE_T done = 0;
  const BOOL ok = ::ReadProcessMemory(
      process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, size, &done);
  if (read != nullptr) *read = static_cast<DWORD>(done);
  return ok;
}

// NtQueryInformationThread's answer for ThreadBasicInformation (0).
struct ThreadBasicInformation {
  LONG exit_status;
  PVOID teb;
  PVOID client_process;
  PVOID client_thread;
  ULONG_PTR affinity;
  LONG priority;
  LONG base_priority;
};
using QueryThreadProc = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The stack of `thread` as its thread information block records it: [*low, *high). Asked
// before the thread is stopped (the lookup of the system call goes through the loader).
bool ThreadStackBounds(HANDLE thread, uintptr_t* low, uintptr_t* high) {
  static const QueryThreadProc query = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? static_cast<QueryThreadProc>(nullptr)
                            : reinterpret_cast<QueryThreadProc>(reinterpret_cast<void*>(
                                  ::GetProcAddress(ntdll, "NtQueryInformationThread")));
  }();
  ThreadBasicInformation basic{};
  if (query == nullptr || query(thread, 0, &basic, sizeof(basic), nullptr) != 0 ||
      basic.teb == nullptr) {
    return false;
  }
  NT_TIB tib{};
  SIZE_T done = 0;
  if (!::ReadProcessMemory(::GetCurrentProcess(), basic.teb, &tib, sizeof(tib), &done) ||
      done != sizeof(tib) || tib.StackBase <= tib.StackLimit) {
    return false;
  }
  *low = reinterpret_cast<uintptr_t>(tib.StackLimit);
  *high = reinterpret_cast<uintptr_t>(tib.StackBase);
  return true;
}

// Copies the stack of the stopped thread from `esp` up to its top (at most kMaxStackCopy
// bytes) into g_stack_copy. Only system calls: the thread stands still meanwhile.
void CopyStoppedStack(uintptr_t esp, uintptr_t low, uintptr_t high) {
  StackCopy& copy = g_stack_copy;
  copy = StackCopy();
  // The stack may have grown below the limit read before the thread stopped.
  copy.low = esp < low ? esp : low;
  copy.high = high;
  if (esp >= high) return;
  size_t size = high - esp;
  if (size > kMaxStackCopy) size = kMaxStackCopy;
  SIZE_T done = 0;
  // A part that cannot be read ends the copy there (ERROR_PARTIAL_COPY gives what was read).
  ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(esp), g_stack_bytes, size,
                      &done);
  copy.start = esp;
  copy.size = done;
}

size_t Walk(HANDLE thread, CONTEXT& context, StackFrame* frames, size_t max, size_t skip) {
  const bool locked = os::LockDebugHelp(kLockWaitMs);
  const size_t n = WalkLocked(thread, context, frames, max, skip);
  if (locked) os::UnlockDebugHelp();
  return n;
}

// Copies at most `size - 1` characters of the wide `src` in the ANSI code page, as every narrow
// path of this program (text_win32.h), and terminates. No allocation: the crash path uses it.
void CopyNarrow(char* dst, size_t size, const wchar_t* src) {
  const DWORD flags = ::GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n =
      ::WideCharToMultiByte(CP_ACP, flags, src, -1, dst, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) dst[0] = '\0';
  dst[size - 1] = '\0';
}

}  // namespace

// Without a context the walk starts at the caller: on 32-bit x86 RtlCaptureContext follows the
// frame-pointer chain one step and gives the context in which its caller (this function)
// returns. So this function keeps a frame pointer and is never inlined.
[[gnu::noinline, gnu::optimize("no-omit-frame-pointer")]] size_t WalkStack(const void* ucontext,
                                                                           StackFrame* frames,
                                                                           size_t max) {
  if (frames == nullptr || max == 0) return 0;
  CONTEXT context;
  std::memset(&context, 0, sizeof(context));
  if (ucontext != nullptr) {
    std::memcpy(&context, ucontext, sizeof(context));
  } else {
    context.ContextFlags = CONTEXT_FULL;
    ::RtlCaptureContext(&context);
  }
  return Walk(::GetCurrentThread(), context, frames, max, 0);
}

bool FindModule(uint64_t pc, ModuleInfo& out) {
  out = ModuleInfo();
  if (pc == 0 || pc > UINTPTR_MAX) return false;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(pc)), &module)) {
    return false;
  }
  wchar_t path[MAX_PATH * 2];
  const DWORD len = ::GetModuleFileNameW(module, path, MAX_PATH * 2);
  if (len == 0 || len >= MAX_PATH * 2) return false;
  // The path in the form the rest of the library uses: '/' between the parts.
  for (DWORD i = 0; i < len; ++i) {
    if (path[i] == L'\\') path[i] = L'/';
  }
  const wchar_t* name = path;
  for (DWORD i = len; i > 0; --i) {
    if (path[i - 1] == L'/') {
      name = path + i;
      break;
    }
  }
  out.base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(module));
  CopyNarrow(out.path, sizeof(out.path), path);
  CopyNarrow(out.name, sizeof(out.name), name);
  return true;
}

bool WalkThreadStack(int64_t os_thread_id, StackFrame* frames, size_t max, size_t& count,
                     uint32_t timeout_ms) {
  count = 0;
  if (os_thread_id <= 0 || os_thread_id > MAXDWORD || frames == nullptr || max == 0) return false;
  // A thread cannot suspend itself to be walked: the caller's own stack is walked in place.
  if (os_thread_id == static_cast<int64_t>(::GetCurrentThreadId())) {
    count = WalkStack(nullptr, frames, max);
    return true;
  }
  HANDLE thread =
      ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                   static_cast<DWORD>(os_thread_id));
  if (thread == nullptr) return false;
  // Thread ids are unique across the system: a thread of another process is not ours to stop.
  if (::GetProcessIdOfThread(thread) != ::GetCurrentProcessId()) {
    ::CloseHandle(thread);
    return false;
  }
  uintptr_t low = 0;
  uintptr_t high = 0;
  if (!ThreadStackBounds(thread, &low, &high)) {
    ::CloseHandle(thread);
    return false;
  }
  // The lock (it guards the copy too) is taken before the thread stops, so the stopped thread
  // never holds it. The lock wait is this call's bound.
  if (!os::LockDebugHelp(timeout_ms)) {
    ::CloseHandle(thread);
    return false;
  }
  bool ok = false;
  CONTEXT context;
  std::memset(&context, 0, sizeof(context));
  context.ContextFlags = CONTEXT_FULL;
  if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
    // Between here and ResumeThread: system calls only (no allocation, no loader, no dbghelp).
    // GetThreadContext returns once the thread has really stopped.
    ok = ::GetThreadContext(thread, &context) != 0;
    if (ok) CopyStoppedStack(context.Esp, low, high);
    ::ResumeThread(thread);
  }
  if (ok) count = WalkLocked(thread, context, frames, max, 0, &ReadFromCopy);
  g_stack_copy = StackCopy();
  os::UnlockDebugHelp();
  ::CloseHandle(thread);
  return ok;
}

// No signal is involved on Windows: the thread is suspended from outside.
int ThreadStackSignal() { return 0; }

}  // namespace zvt
