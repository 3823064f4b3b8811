// Process-level hooks on Windows: console control events instead of termination signals, the
// SeDebugPrivilege of the process token, and the module list of the toolhelp snapshot.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text_win32.h"
#include "zvt/process_host.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

// The status a termination signal ends the process with (SetTerminationSignalExitCode).
std::atomic<int> g_signal_exit_code{0};

std::atomic<bool> g_installed{false};

// Runs on a thread the system starts for each event. Ctrl-C, Ctrl-Break, the console window
// closing, and logoff or shutdown (a process of a service gets these too) end the process
// through the orderly end; the call never returns, so the system's default handler, which
// would end the process at once, never runs.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      CThreadUtil::SetThreadName("signals");
      CToolUtil::Terminate(g_signal_exit_code.load());
    default:
      return FALSE;
  }
}

// The longest command line CreateProcess takes, in characters, with its terminator.
constexpr uint64_t kCommandLineLimit = 32767;

// This process's user, SYSTEM or the Administrators group: who may own a command file.
bool IsTrustedFileOwner(PSID owner) {
  if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
      ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool read =
      size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  ::CloseHandle(token);
  return read && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
}

}  // namespace

void SetTerminationSignalExitCode(int code) { g_signal_exit_code.store(code); }

bool InstallTerminationSignals() {
  if (g_installed.exchange(true)) return true;
  // Ctrl-C may be switched off for processes started with CREATE_NEW_PROCESS_GROUP; an
  // operator's Ctrl-C must reach the handler.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
    g_installed = false;
    return false;
  }
  return true;
}

bool EnableProcessDebugPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool adjusted = false;
  if (::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
    adjusted = ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) != 0;
  }
  ::CloseHandle(token);
  return adjusted;
}

void* FindLoadedModuleHandle(const std::string& file_name) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, ::GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  HMODULE found = nullptr;
  MODULEENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int examined = 0;
  for (BOOL more = ::Module32First(snapshot, &entry); more && found == nullptr;
       more = ::Module32Next(snapshot, &entry)) {
    // The module's file name in the ANSI code page, compared byte for byte.
    if (file_name == entry.szModule) {
      found = entry.hModule;
    } else if (++examined % 20 == 0) {
      ::Sleep(10);  // a long module list is walked without hogging the processor
    }
  }
  ::CloseHandle(snapshot);
  return reinterpret_cast<void*>(found);
}

void* FindModuleSymbol(void* module, const char* symbol) {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), symbol));
}

uint64_t ArgumentLimitBytes() { return kCommandLineLimit; }

const char* NullDevicePath() { return "NUL"; }

bool ReadOwnedCommandFile(const std::string& path, uint64_t max_bytes, std::string& out) {
  out.clear();
  std::wstring wide;
  if (!os::NarrowToWide(path, &wide)) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which is then refused by its
  // attributes; FILE_FLAG_BACKUP_SEMANTICS lets a directory open so that it is refused by type.
  HANDLE file =
      ::CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  auto fail = [file](DWORD error) {
    ::CloseHandle(file);
    ::SetLastError(error);
    return false;
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(ERROR_CANT_ACCESS_FILE);
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  const bool trusted = code == ERROR_SUCCESS && owner != nullptr && IsTrustedFileOwner(owner);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  if (!trusted) return fail(ERROR_ACCESS_DENIED);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) return fail(::GetLastError());
    if (n == 0) break;
    // A file that grows while it is read cannot take us past the limit.
    if (content.size() + n > max_bytes) return fail(ERROR_FILENAME_EXCED_RANGE);
    content.append(buffer, n);
  }
  ::CloseHandle(file);
  out.swap(content);
  return true;
}

}  // namespace zvt
