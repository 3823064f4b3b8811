// Minidumps on Windows, written by the system's own writer (MiniDumpWriteDump) from the
// faulting thread, with the exception the fatal-exception filter received.
#include <windows.h>
// windows.h first: dbghelp.h and objbase.h rely on its types.
#include <dbghelp.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "zvt/fatal_signals.h"
#include "zvt/minidump_writer.h"

namespace zvt {
namespace {

constexpr size_t kMaxPathLength = 4096;
// "/" + a GUID's 36 characters + ".dmp", as the Linux writer names its files.
constexpr size_t kDumpNameLength = 1 + 36 + 4;

enum DumpState : int { kIdle, kWriting, kWritten };
std::atomic<int> g_dump_state{kIdle};
std::atomic<bool> g_install_claimed{false};
std::atomic<bool> g_ready{false};

// Constant once g_ready is set: the file's path as UTF-8 (for the caller) and as UTF-16 (for
// the system), and the directory's length within the latter.
char g_path[kMaxPathLength];
wchar_t g_wide_path[kMaxPathLength];
size_t g_wide_directory_length = 0;

void CopyString(const char* from, char* to, size_t capacity) {
  size_t length = 0;
  while (from[length] != '\0') ++length;
  if (length >= capacity) {
    to[0] = '\0';
    return;
  }
  for (size_t i = 0; i <= length; ++i) to[i] = from[i];
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Creates the dump directory and its missing parents, in place: each separator is cut to a NUL
// for the creation of the prefix and put back. Existing parts are fine; other failures are
// left to the creation of the file, which then fails.
void MakeDumpDirectory() {
  wchar_t* directory = g_wide_path;
  const wchar_t saved = directory[g_wide_directory_length];
  directory[g_wide_directory_length] = L'\0';
  for (size_t i = 1; i < g_wide_directory_length; ++i) {
    if (!IsSeparator(directory[i]) || directory[i - 1] == L':') continue;
    const wchar_t separator = directory[i];
    directory[i] = L'\0';
    ::CreateDirectoryW(directory, nullptr);
    directory[i] = separator;
  }
  ::CreateDirectoryW(directory, nullptr);
  directory[g_wide_directory_length] = saved;
}

}  // namespace

bool InstallMinidumpWriter(const std::string& dir) {
  if (dir.empty() || dir.size() + kDumpNameLength >= kMaxPathLength) return false;
  if (g_install_claimed.exchange(true, std::memory_order_acq_rel)) return false;
  std::string directory = dir;
  while (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\')) {
    directory.pop_back();
  }
  GUID guid{};
  char name[kDumpNameLength + 1];
  const bool named =
      ::CoCreateGuid(&guid) == S_OK &&
      std::snprintf(name, sizeof(name), "/%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x.dmp",
                    static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                    guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                    guid.Data4[6], guid.Data4[7]) == static_cast<int>(kDumpNameLength);
  const std::string path = directory + (named ? name : "");
  const int wide_directory =
      named ? ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, directory.c_str(),
                                    static_cast<int>(directory.size()), nullptr, 0)
            : 0;
  const int wide = named ? ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1,
                                                 g_wide_path, static_cast<int>(kMaxPathLength))
                         : 0;
  if (wide <= 0 || wide_directory <= 0) {
    g_install_claimed.store(false, std::memory_order_release);
    return false;
  }
  g_wide_directory_length = static_cast<size_t>(wide_directory);
  CopyString(path.c_str(), g_path, sizeof(g_path));
  g_ready.store(true, std::memory_order_release);
  return true;
}

bool WriteMinidumpFromSignal(int /*sig*/, void* siginfo, void* ucontext, char* path_out,
                             size_t path_len) {
  if (path_out != nullptr && path_len > 0) path_out[0] = '\0';
  if (!g_ready.load(std::memory_order_acquire) || siginfo == nullptr || ucontext == nullptr) {
    return false;
  }
  int expected = kIdle;
  if (!g_dump_state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    return false;
  }
  const DWORD saved_error = ::GetLastError();
  MakeDumpDirectory();
  bool written = false;
  HANDLE file = ::CreateFileW(g_wide_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    EXCEPTION_POINTERS pointers{};
    pointers.ExceptionRecord = static_cast<EXCEPTION_RECORD*>(siginfo);
    pointers.ContextRecord = static_cast<CONTEXT*>(ucontext);
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    // The faulting thread, also when a relay thread runs the handler for it.
    exception.ThreadId = static_cast<DWORD>(FaultingThreadId());
    exception.ExceptionPointers = &pointers;
    exception.ClientPointers = FALSE;
    written = ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                                  MiniDumpWithIndirectlyReferencedMemory, &exception, nullptr,
                                  nullptr) != 0;
    ::CloseHandle(file);
    if (!written) ::DeleteFileW(g_wide_path);
  }
  ::SetLastError(saved_error);
  g_dump_state.store(written ? kWritten : kIdle, std::memory_order_release);
  if (written && path_out != nullptr && path_len > 0) CopyString(g_path, path_out, path_len);
  return written;
}

}  // namespace zvt
