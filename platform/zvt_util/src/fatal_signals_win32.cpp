// The process side of the crash path on Windows. Faults arrive as structured exceptions: an
// unhandled-exception filter (SetUnhandledExceptionFilter) takes the place of the signal
// handlers and calls the crash handler on the faulting thread with a signal number standing
// for the exception, the EXCEPTION_RECORD and the CONTEXT. abort() raises SIGABRT in the C
// runtime without an exception; a SIGABRT handler describes it as the runtime's fail-fast
// exception with the context of the abort.
//
// A thread that overflows its stack runs the filter on what is left of that stack, which is
// only the stack guarantee: EnsureAltSignalStack raises it (SetThreadStackGuarantee) for the
// calling thread, and a TLS callback raises it for every thread that starts after the
// handler was installed, whoever starts it. The crash handler itself then runs on a relay
// thread with a stack of its own (see Relay below). A fault inside the handler comes back
// through a vectored exception handler (see OnExceptionInHandler).
#include <windows.h>
// windows.h first: the others rely on its types.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>

#include "debug_help_win32.h"
#include "zvt/fatal_signals.h"

namespace zvt {
namespace {

// What an overflowing thread keeps for the crash path: the stack walk, the dump writer and the
// start of the reporter process. The same as the alternate signal stack on POSIX.
constexpr ULONG kStackGuaranteeBytes = 64 * 1024;
// The runtime's fail-fast code, under which abort() is reported.
constexpr DWORD kFailFastCode = 0xC0000409;

std::atomic<FatalSignalHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};
// The code of the first fault: the process ends with it as its exit code.
std::atomic<uint32_t> g_exit_code{0};

int SignalOfException(DWORD code) {
  switch (code) {
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return SIGFPE;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case kFailFastCode:
      return SIGABRT;
    default:
      return SIGSEGV;
  }
}

uint32_t CodeOfSignal(int sig) {
  switch (sig) {
    case SIGFPE:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGABRT:
      return kFailFastCode;
    default:
      return EXCEPTION_ACCESS_VIOLATION;
  }
}

// The thread running the handler now; 0 while none does.
std::atomic<DWORD> g_handling_thread{0};

void RunHandler(int sig, EXCEPTION_RECORD* record, CONTEXT* context) {
  uint32_t none = 0;
  g_exit_code.compare_exchange_strong(
      none, record != nullptr ? record->ExceptionCode : CodeOfSignal(sig));
  // The first thread keeps the handler: a fault on another thread meanwhile (one the crash
  // path started, see RunWithTimeLimit) must not take the re-entry away from it.
  DWORD idle = 0;
  g_handling_thread.compare_exchange_strong(idle, ::GetCurrentThreadId());
  FatalSignalHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(sig, record, context);
  EndBySignal(sig);
}

// A fault inside the handler never reaches the unhandled-exception filter again: the system
// skips the frame whose filter is running and ends the process. This vectored handler, which
// sees every exception first, enters the handler again instead, as SA_NODEFER does on POSIX,
// so that the crash path goes on with its next step. Only on the thread running the handler,
// and only for errors (severity bits 11): warnings and information such as debug output pass.
LONG CALLBACK OnExceptionInHandler(EXCEPTION_POINTERS* pointers) {
  if (g_handling_thread.load() != ::GetCurrentThreadId() || pointers == nullptr ||
      pointers->ExceptionRecord == nullptr ||
      (pointers->ExceptionRecord->ExceptionCode & 0xC0000000u) != 0xC0000000u) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  RunHandler(SignalOfException(pointers->ExceptionRecord->ExceptionCode), pointers->ExceptionRecord,
             pointers->ContextRecord);
  return EXCEPTION_CONTINUE_SEARCH;  // not reached: RunHandler ends the process
}

// --- the relay for stack overflows -------------------------------------------------------------

// A thread that overflowed its stack has only the stack guarantee left, and not every system
// honours it (Wine ends a thread that runs past the guard page while handling). Its handler
// runs on a thread kept for it from the installation on, with a stack of its own; the
// overflowed thread only hands over its exception and waits, which costs a few hundred bytes.
struct Relay {
  HANDLE start = nullptr;  // set by the overflowed thread
  int sig = 0;
  EXCEPTION_RECORD* record = nullptr;
  CONTEXT* context = nullptr;
};
Relay g_relay;
std::atomic<DWORD> g_relay_thread{0};
// The thread whose fault the relay reports.
std::atomic<DWORD> g_relayed_thread{0};
constexpr SIZE_T kRelayStackBytes = 512 * 1024;

DWORD WINAPI RelayMain(void* /*unused*/) {
  for (;;) {
    if (::WaitForSingleObject(g_relay.start, INFINITE) != WAIT_OBJECT_0) return 1;
    if (g_relay.record != nullptr) RunHandler(g_relay.sig, g_relay.record, g_relay.context);
  }
}

bool StartRelay() {
  static const bool started = [] {
    g_relay.start = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_relay.start == nullptr) return false;
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, kRelayStackBytes, &RelayMain, nullptr,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (thread == nullptr) return false;
    g_relay_thread.store(id);
    ::CloseHandle(thread);
    return true;
  }();
  return started;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  CONTEXT* context = pointers != nullptr ? pointers->ContextRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : EXCEPTION_ACCESS_VIOLATION;
  const int sig = SignalOfException(code);
  DWORD none = 0;
  if (code == EXCEPTION_STACK_OVERFLOW && g_relay_thread.load() != 0 &&
      g_relay_thread.load() != ::GetCurrentThreadId() &&
      g_relayed_thread.compare_exchange_strong(none, ::GetCurrentThreadId())) {
    g_relay.sig = sig;
    g_relay.record = record;
    g_relay.context = context;
    ::SetEvent(g_relay.start);
    // The relay ends the process.
    for (;;) ::Sleep(INFINITE);
  }
  RunHandler(sig, record, context);
  return EXCEPTION_CONTINUE_SEARCH;  // not reached: RunHandler ends the process
}

// Not inlined: the captured context is this function's, whose caller is the runtime's abort.
[[gnu::noinline]] void OnAbortSignal(int sig) {
  static CONTEXT context;
  static EXCEPTION_RECORD record;
  std::memset(&context, 0, sizeof(context));
  context.ContextFlags = CONTEXT_FULL;
  ::RtlCaptureContext(&context);
  std::memset(&record, 0, sizeof(record));
  record.ExceptionCode = kFailFastCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(context.Eip));
  RunHandler(sig, &record, &context);
}

// --- starting the reporter -------------------------------------------------------------------

// The longest command line and environment block CreateProcessW takes, in characters.
constexpr int kMaxWideText = 32768;
constexpr size_t kMaxEnvironmentBytes = 65536;

// Static, so that a thread low on stack can start a process: the conversions need room that
// the stack guarantee cannot spare. One caller at a time.
struct SpawnBuffers {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  wchar_t path[kMaxWideText];
  wchar_t command_line[kMaxWideText];
  char environment[kMaxEnvironmentBytes];
};

// A global rather than a function's static: no initialisation guard to pass in a crash.
SpawnBuffers g_spawn_buffers;

// The length in bytes of the character at `p` in the ANSI code page, the code page of every
// narrow string of this program.
size_t NarrowCharLength(const char* p) {
  size_t n = 1;
  if (::GetACP() == CP_UTF8) {
    while ((p[n] & 0xC0) == 0x80) ++n;
  } else if (::IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1] != '\0') {
    n = 2;
  }
  return n;
}

// Appends `text` (ANSI code page) to the wide string at `out` (`used` characters so far).
bool AppendWide(wchar_t* out, size_t& used, const char* text, size_t len) {
  if (len == 0) return true;
  if (used >= static_cast<size_t>(kMaxWideText) - 1) return false;
  const int room = static_cast<int>(static_cast<size_t>(kMaxWideText) - 1 - used);
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(len), out + used, room);
  if (n <= 0) return false;
  used += static_cast<size_t>(n);
  return true;
}

// argv as one command line that the C runtime's parser splits back into the same arguments:
// an argument with a blank or a quote is quoted, backslashes doubled where a quote follows.
bool BuildCommandLine(char* const argv[], wchar_t* out) {
  size_t used = 0;
  for (size_t i = 0; argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    if (i > 0 && !AppendWide(out, used, " ", 1)) return false;
    const bool plain = arg[0] != '\0' && std::strpbrk(arg, " \t\n\v\"") == nullptr;
    if (plain) {
      if (!AppendWide(out, used, arg, std::strlen(arg))) return false;
      continue;
    }
    if (!AppendWide(out, used, "\"", 1)) return false;
    for (const char* p = arg;; ++p) {
      size_t backslashes = 0;
      while (*p == '\\') {
        ++backslashes;
        ++p;
      }
      // Before a quote and before the closing quote each backslash is doubled.
      const size_t repeat = *p == '\0' || *p == '"' ? 2 * backslashes : backslashes;
      for (size_t k = 0; k < repeat; ++k) {
        if (!AppendWide(out, used, "\\", 1)) return false;
      }
      if (*p == '\0') break;
      if (*p == '"' && !AppendWide(out, used, "\\", 1)) return false;
      // One character at a time, so that it is never split.
      const size_t n = NarrowCharLength(p);
      if (!AppendWide(out, used, p, n)) return false;
      p += n - 1;
    }
    if (!AppendWide(out, used, "\"", 1)) return false;
  }
  out[used] = L'\0';
  return true;
}

// envp as an environment block in the local code page ("k=v\0k=v\0\0"), the form of the C
// runtime's own environment. Null envp: the child inherits this process's environment.
bool BuildEnvironment(char* const envp[], char* out) {
  if (envp == nullptr) return true;
  size_t used = 0;
  for (size_t i = 0; envp[i] != nullptr; ++i) {
    const size_t n = std::strlen(envp[i]);
    if (n == 0) continue;
    if (n + 2 > kMaxEnvironmentBytes - used) return false;
    std::memcpy(out + used, envp[i], n + 1);
    used += n + 1;
  }
  if (used == 0) out[used++] = '\0';  // an empty block still has its two NULs
  out[used] = '\0';
  return true;
}

// The handles of started children, until WaitProcessBounded has seen them end.
constexpr size_t kChildSlots = 8;
std::atomic<DWORD> g_child_pid[kChildSlots];
std::atomic<HANDLE> g_child_handle[kChildSlots];

void KeepChildHandle(DWORD pid, HANDLE process) {
  for (size_t i = 0; i < kChildSlots; ++i) {
    DWORD free_slot = 0;
    if (g_child_pid[i].compare_exchange_strong(free_slot, pid)) {
      g_child_handle[i].store(process);
      return;
    }
  }
  // No slot left: WaitProcessBounded opens the process by its id instead.
  ::CloseHandle(process);
}

HANDLE TakeChildHandle(DWORD pid) {
  for (size_t i = 0; i < kChildSlots; ++i) {
    if (g_child_pid[i].load() != pid) continue;
    HANDLE process = g_child_handle[i].exchange(nullptr);
    g_child_pid[i].store(0);
    if (process != nullptr) return process;
  }
  return nullptr;
}

// A standard handle the child may inherit: made inheritable, or null when it is none.
HANDLE InheritableStandardHandle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ? handle
                                                                                  : nullptr;
}

// Room for an attribute list of one attribute (its size is asked for at run time; a static
// buffer, since the crash path may not allocate).
alignas(8) unsigned char g_attribute_buffer[256];

int StartWithPipe(SpawnBuffers& b, bool own_environment, const char* input, size_t len) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 64 * 1024)) return -1;
  // Only the child's end is inherited.
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = read_end;
  startup.StartupInfo.hStdOutput = InheritableStandardHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = InheritableStandardHandle(STD_ERROR_HANDLE);
  // The child inherits these handles and no other inheritable handle of this process (a
  // plugin's sockets and files).
  HANDLE handed[3] = {read_end, nullptr, nullptr};
  size_t count = 1;
  for (HANDLE h : {startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
    if (h != nullptr && h != handed[0] && h != handed[1]) handed[count++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(g_attribute_buffer);
  DWORD flags = CREATE_NO_WINDOW;
  if (size <= sizeof(g_attribute_buffer) &&
      ::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                    count * sizeof(HANDLE), nullptr, nullptr)) {
      startup.lpAttributeList = attributes;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
      ::DeleteProcThreadAttributeList(attributes);
    }
  }
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(b.path, b.command_line, nullptr, nullptr, TRUE, flags,
                                        own_environment ? b.environment : nullptr, nullptr,
                                        &startup.StartupInfo, &info);
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(attributes);
  ::CloseHandle(read_end);
  if (!started) {
    ::CloseHandle(write_end);
    return -1;
  }
  ::CloseHandle(info.hThread);
  size_t done = 0;
  while (done < len) {
    DWORD written = 0;
    const DWORD chunk = len - done > 0x10000 ? 0x10000 : static_cast<DWORD>(len - done);
    if (!::WriteFile(write_end, input + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  ::CloseHandle(write_end);
  KeepChildHandle(info.dwProcessId, info.hProcess);
  return static_cast<int>(info.dwProcessId);
}

// Called by the loader for every thread of the program as it starts.
void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_ATTACH && g_installed.load(std::memory_order_acquire)) {
    EnsureAltSignalStack();
  }
}

}  // namespace

bool EnsureAltSignalStack() {
  ULONG size = kStackGuaranteeBytes;
  // Raises the guarantee only: a larger one in place stays.
  return ::SetThreadStackGuarantee(&size) != 0;
}

bool InstallFatalSignalHandler(FatalSignalHandler handler) {
  g_handler.store(handler, std::memory_order_release);
  // Symbols are set up now, in normal context: the walk inside the filter only uses them.
  if (os::LockDebugHelp(INFINITE)) {
    os::EnsureSymbolHandler();
    os::UnlockDebugHelp();
  }
  const bool guaranteed = EnsureAltSignalStack();
  const bool relay = StartRelay();
  g_installed.store(true, std::memory_order_release);
  ::SetUnhandledExceptionFilter(&OnUnhandledException);
  static void* const nested = ::AddVectoredExceptionHandler(1, &OnExceptionInHandler);
  // No message box for a crash: the filter reports it, and nothing is left to show it.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const bool abort_caught = ::signal(SIGABRT, &OnAbortSignal) != SIG_ERR;
  return guaranteed && relay && abort_caught && nested != nullptr;
}

int64_t FaultingThreadId() {
  const DWORD me = ::GetCurrentThreadId();
  return static_cast<int64_t>(
      me == g_relay_thread.load() && g_relayed_thread.load() != 0 ? g_relayed_thread.load() : me);
}

uint32_t FatalSignalExceptionCode(int sig, const void* siginfo, const void* /*ucontext*/) {
  const auto* record = static_cast<const EXCEPTION_RECORD*>(siginfo);
  return record != nullptr ? static_cast<uint32_t>(record->ExceptionCode) : CodeOfSignal(sig);
}

int SpawnWithInput(const char* path, char* const argv[], char* const envp[], const char* input,
                   size_t len) {
  if (path == nullptr || argv == nullptr) return -1;
  SpawnBuffers& b = g_spawn_buffers;
  while (b.busy.test_and_set(std::memory_order_acquire)) ::Sleep(1);
  int pid = -1;
  if (::MultiByteToWideChar(CP_ACP, 0, path, -1, b.path, kMaxWideText) > 0 &&
      BuildCommandLine(argv, b.command_line) && BuildEnvironment(envp, b.environment)) {
    pid = StartWithPipe(b, envp != nullptr, input, len);
  }
  b.busy.clear(std::memory_order_release);
  return pid;
}

bool WaitProcessBounded(int pid, uint32_t timeout_ms) {
  if (pid <= 0) return false;
  HANDLE process = TakeChildHandle(static_cast<DWORD>(pid));
  if (process == nullptr) {
    process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // No such process (any more): it has ended.
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  const bool ended = ::WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
  if (ended) {
    ::CloseHandle(process);
  } else {
    KeepChildHandle(static_cast<DWORD>(pid), process);
  }
  return ended;
}

void WriteStandardError(const char* text) {
  if (text == nullptr) return;
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  size_t len = std::strlen(text);
  while (len > 0) {
    DWORD written = 0;
    const DWORD chunk = len > 0x10000 ? 0x10000 : static_cast<DWORD>(len);
    if (!::WriteFile(error, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    len -= written;
  }
}

void EndBySignal(int sig) {
  uint32_t code = g_exit_code.load();
  if (code == 0) code = CodeOfSignal(sig);
  // The exit code is what a parent or the service manager sees of the crash, as it would
  // for a process the system ended for the exception.
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::_exit(128 + sig);
}

bool ReadStandardInput(std::string& out, size_t max_bytes) {
  out.clear();
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  while (out.size() < max_bytes) {
    DWORD got = 0;
    if (!::ReadFile(input, buf, sizeof(buf), &got, nullptr)) {
      // The writer closed its end of the pipe: the end of the input.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return false;
    }
    if (got == 0) break;
    out.append(buf, got < max_bytes - out.size() ? got : max_bytes - out.size());
  }
  return true;
}

char** ProcessEnvironment() { return _environ; }

int CurrentProcessIdSignalSafe() { return static_cast<int>(::GetCurrentProcessId()); }

bool IsRunningAs(const char* name) {
  if (name == nullptr) return false;
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return false;
  // The first word: quoted, or up to the first blank.
  const wchar_t* start = line;
  const wchar_t* end = nullptr;
  if (*start == L'"') {
    ++start;
    end = start;
    while (*end != L'\0' && *end != L'"') ++end;
  } else {
    end = start;
    while (*end != L'\0' && *end != L' ' && *end != L'\t') ++end;
  }
  for (const wchar_t* p = start; p < end; ++p) {
    if (*p == L'\\' || *p == L'/') start = p + 1;
  }
  // Compared without regard to letter case, as the system compares file names.
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
  const size_t n = std::strlen(name);
  size_t i = 0;
  for (; i < n; ++i) {
    if (start + i >= end || lower(start[i]) != lower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  const wchar_t* rest = start + i;
  const size_t rest_len = static_cast<size_t>(end - rest);
  return rest_len == 0 || (rest_len == 4 && rest[0] == L'.' && lower(rest[1]) == L'e' &&
                           lower(rest[2]) == L'x' && lower(rest[3]) == L'e');
}

void ReserveCrashDescriptors() {}

void ReleaseCrashDescriptors() {}

namespace {
bool WriteAllTo(HANDLE file, const char* data, size_t len) {
  while (len > 0) {
    DWORD written = 0;
    const DWORD chunk = len > 0x10000 ? 0x10000 : static_cast<DWORD>(len);
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    len -= written;
  }
  return true;
}
}  // namespace

bool WriteNewFileSignalSafe(const char* path, const char* data, size_t len) {
  char dir[MAX_PATH];
  size_t cut = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\') cut = i;
  }
  if (cut > 0 && cut < sizeof(dir)) {
    std::memcpy(dir, path, cut);
    dir[cut] = '\0';
    ::CreateDirectoryA(dir, nullptr);  // an existing directory is fine
  }
  // CREATE_NEW: never replaces, and a link in the way is something that exists.
  HANDLE file = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAllTo(file, data, len);
  if (::CloseHandle(file) != 0 && written) return true;
  // A part of the text (a full disk) is worse than none: it is not left behind.
  ::DeleteFileA(path);
  return false;
}

bool AppendFileSignalSafe(const char* path, const char* data, size_t len) {
  HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular =
      ::GetFileInformationByHandle(file, &info) != 0 &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  const bool written = regular && WriteAllTo(file, data, len);
  return ::CloseHandle(file) != 0 && written;
}

namespace {
struct BoundedCall {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};
BoundedCall g_bounded_call;

DWORD WINAPI RunBoundedCall(void* /*unused*/) {
  g_bounded_call.fn(g_bounded_call.arg);
  return 0;
}
}  // namespace

bool RunWithTimeLimit(void (*fn)(void*), void* arg, uint32_t timeout_ms) {
  // Once per process: a call left behind keeps its slot.
  static std::atomic<bool> used{false};
  if (used.exchange(true)) return false;
  g_bounded_call.fn = fn;
  g_bounded_call.arg = arg;
  HANDLE thread = ::CreateThread(nullptr, 256 * 1024, &RunBoundedCall, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  const bool ended = ::WaitForSingleObject(thread, timeout_ms) == WAIT_OBJECT_0;
  ::CloseHandle(thread);
  return ended;
}

}  // namespace zvt

// The TLS callback: the loader calls the functions listed in the .CRT$XL* sections on every
// thread start and end of the program, also for threads that libraries and plugins start.
extern "C" {
extern const PIMAGE_TLS_CALLBACK zvt_crash_thread_callback;
[[gnu::section(".CRT$XLF"), gnu::used]] const PIMAGE_TLS_CALLBACK zvt_crash_thread_callback =
    &zvt::OnThreadEvent;
}
