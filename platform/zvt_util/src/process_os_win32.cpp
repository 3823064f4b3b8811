// Process primitives on Windows: CreateProcessW with a command line quoted for the C runtime's
// argument parser, the toolhelp snapshot for the process table, OpenProcess for the facts of
// one process (image path, times, memory, handle count) and GlobalMemoryStatusEx for the
// memory table. Paths handed back use '/' as the separator, like every path of the library.
// clang-format off
#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on
#include <malloc.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "text_win32.h"
#include "util_os.h"
#include "zvt/tick_count.h"

namespace zvt {
namespace os {
namespace {

// FILETIME counts 100-nanosecond intervals; the tick counts of ProcessFacts use that unit.
constexpr int64_t kTicksPerSecond = 10000000;
// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
// The largest number of C runtime streams _setmaxstdio accepts (msvcrt.dll).
constexpr int kMaxStdioStreams = 2048;

// Closes a kernel handle on every path. Null and INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Reset(nullptr); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Hands the handle over to the caller.
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(HANDLE handle) {
    if (valid()) {
      const DWORD saved = ::GetLastError();
      ::CloseHandle(handle_);
      ::SetLastError(saved);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string WithForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string WideText(const std::wstring& text) { return WideToNarrow(text.data(), text.size()); }

// The user of a process token; empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process) {
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    user.clear();
  }
  ::CloseHandle(token);
  return user;
}

// The command line another process was started with, as the system keeps it: from
// NtQueryInformationProcess's ProcessCommandLineInformation (Windows 8.1 and later), else read
// from the process's own parameters block through its environment block (PEB).
bool ReadOtherCommandLine(HANDLE process, std::wstring* line) {
  using QueryFunction = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return false;
  constexpr ULONG kProcessCommandLineInformation = 60;
  ULONG needed = 0;
  query(process, kProcessCommandLineInformation, nullptr, 0, &needed);
  if (needed >= sizeof(UNICODE_STRING) && needed < (1u << 20)) {
    std::vector<BYTE> buffer(needed);
    if (query(process, kProcessCommandLineInformation, buffer.data(), needed, &needed) >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      line->assign(text->Buffer, text->Length / sizeof(wchar_t));
      return true;
    }
  }
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return false;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
      peb.ProcessParameters == nullptr ||
      !::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof(parameters),
                           nullptr)) {
    return false;
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !::ReadProcessMemory(process, parameters.CommandLine.Buffer, &text[0],
                                            parameters.CommandLine.Length, nullptr)) {
    return false;
  }
  line->swap(text);
  return true;
}

// Appends `arg` to `line` so that the C runtime's parser (and CommandLineToArgvW) gives it back
// unchanged: an argument without blanks or quotes goes as it is; otherwise it is put in quotes,
// a quote inside is escaped with a backslash, and backslashes are doubled where a quote
// follows them (inside, or the closing one), since only there do they escape.
void AppendQuotedArgument(const std::wstring& arg, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

// The program name (argv[0]) is parsed by other rules: quotes only group, backslashes are
// plain characters. A path holds no quote, so quoting it whole is enough.
void AppendProgramName(const std::wstring& file, std::wstring* line) {
  if (!file.empty() && file.find_first_of(L" \t") == std::wstring::npos) {
    line->append(file);
  } else {
    line->append(L"\"" + file + L"\"");
  }
}

// An inheritable duplicate of `source` (one of this process's standard handles), or none when
// there is no such handle.
HANDLE InheritableCopy(HANDLE source) {
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Opens `path` for appending, inheritable, refusing a reparse point (the POSIX side refuses a
// symbolic link with O_NOFOLLOW).
HANDLE OpenOutputFile(const std::string& path) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof(inherit);
  inherit.bInheritHandle = TRUE;
  Handle file(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (!file.valid()) return INVALID_HANDLE_VALUE;
  // A device (the null device "NUL") is no file that a link could stand for.
  if (::GetFileType(file.get()) == FILE_TYPE_CHAR) return file.Release();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return INVALID_HANDLE_VALUE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    file.Reset(nullptr);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file.Release();
}

// The attribute list that limits what the child inherits to `handles`. Empty when the system
// offers no such list; the child then inherits every inheritable handle.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    ready_ =
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~InheritList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  bool initialised_ = false;
  bool ready_ = false;
};

// OpenProcess for exactly `pid`, a process that has not ended. The system ignores the two
// lowest bits of a process id, so an id that names no process could otherwise open its
// neighbour; and an ended process stays openable while anyone holds a handle to it, but it is
// no running process any more (ERROR_INVALID_PARAMETER for both, as for an unknown id).
HANDLE OpenExact(DWORD access, uint32_t pid) {
  HANDLE process = ::OpenProcess(access | SYNCHRONIZE, FALSE, pid);
  const bool can_wait = process != nullptr;
  // A protected process may refuse SYNCHRONIZE; it is then taken as running.
  if (process == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    process = ::OpenProcess(access, FALSE, pid);
  }
  if (process == nullptr) return nullptr;
  if (::GetProcessId(process) != pid ||
      (can_wait && ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0)) {
    ::CloseHandle(process);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return process;
}

// Opens process `pid` with the widest of the query rights this process may have. SYNCHRONIZE
// lets the caller see whether it has ended.
HANDLE OpenForQuery(uint32_t pid, bool* full_query) {
  const DWORD attempts[] = {PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE,
                            PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                            PROCESS_QUERY_LIMITED_INFORMATION};
  for (size_t i = 0; i < sizeof(attempts) / sizeof(attempts[0]); ++i) {
    HANDLE process = ::OpenProcess(attempts[i], FALSE, pid);
    if (process != nullptr && ::GetProcessId(process) != pid) {
      ::CloseHandle(process);
      process = nullptr;
    }
    if (process != nullptr) {
      if (full_query != nullptr) *full_query = i == 0;
      return process;
    }
  }
  return nullptr;
}

// The toolhelp entry of `pid`; false (ERROR_INVALID_PARAMETER, as OpenProcess reports an
// unknown id) when the process table holds none.
bool FindProcessEntry(uint32_t pid, PROCESSENTRY32W* found) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) {
      *found = entry;
      return true;
    }
  }
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// The boot time as a FILETIME value, rounded down to a whole second and fixed at the first
// call, so that every start time is counted from the same origin.
uint64_t BootFileTime() {
  static const uint64_t boot = [] {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t since_boot = zvt::GetTickCountMs() * 10000;
    const uint64_t exact = FileTimeValue(now) - since_boot;
    return exact - exact % static_cast<uint64_t>(kTicksPerSecond);
  }();
  return boot;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD n = ::GetModuleFileNameW(nullptr, &buffer[0], size);
    if (n == 0) return std::string();
    if (n < size) {
      buffer.resize(n);
      return WithForwardSlashes(WideText(buffer));
    }
    if (buffer.size() >= 32768) return std::string();  // beyond the longest path Windows has
    buffer.resize(buffer.size() * 2);                  // cut: try again with more room
  }
}

int LastErrorCode() { return static_cast<int>(::GetLastError()); }

void SetLastErrorCode(int code) { ::SetLastError(static_cast<DWORD>(code)); }

bool SpawnProcess(const std::string& file, const std::string& workdir,
                  const std::vector<std::string>& args, const std::string& output_file,
                  uint64_t* pid_out) {
  std::wstring program;
  std::wstring directory;
  if (!NarrowToWide(file, &program) || !NarrowToWide(workdir, &directory)) return false;
  std::wstring command_line;
  AppendProgramName(program, &command_line);
  for (const std::string& arg : args) {
    std::wstring wide;
    if (!NarrowToWide(arg, &wide)) {
      ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
    AppendQuotedArgument(wide, &command_line);
  }

  // The child's standard handles: this process's own, or the output file for output and
  // errors. They are the only handles it inherits (log files, sockets and the instance mutex
  // of this process are none of its business).
  Handle input(InheritableCopy(::GetStdHandle(STD_INPUT_HANDLE)));
  Handle output;
  Handle errors;
  if (output_file.empty()) {
    output.Reset(InheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE)));
    errors.Reset(InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE)));
  } else {
    output.Reset(OpenOutputFile(output_file));
    if (!output.valid()) return false;
  }
  std::vector<HANDLE> inherited;
  for (const Handle* handle : {&input, &output, &errors}) {
    if (handle->valid()) inherited.push_back(handle->get());
  }
  InheritList inherit_list(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.valid() ? input.get() : nullptr;
  startup.StartupInfo.hStdOutput = output.valid() ? output.get() : nullptr;
  startup.StartupInfo.hStdError = output_file.empty() ? (errors.valid() ? errors.get() : nullptr)
                                                      : startup.StartupInfo.hStdOutput;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (inherit_list.ready() && !inherited.empty()) {
    startup.lpAttributeList = inherit_list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION started{};
  // The application name is given, so the program is taken as the path says: no search along
  // PATH and no ".exe" added, like posix_spawn with a path.
  if (!::CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                        &started)) {
    return false;
  }
  // Nothing to reap on Windows: a process object goes when its last handle is closed.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  *pid_out = started.dwProcessId;
  return true;
}

void ExitImmediately(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::_exit(status);  // not reached: TerminateProcess on the own process does not return
}

bool ReadMemoryTable(std::string* text) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) return false;
  // The lines the portable code reads from a Linux memory table. The page file plays the part
  // of swap: the commit limit is RAM plus page files, and what is still available to commit
  // beyond free RAM counts as free swap.
  const uint64_t kib = 1024;
  const uint64_t swap_free = status.ullAvailPageFile > status.ullAvailPhys
                                 ? status.ullAvailPageFile - status.ullAvailPhys
                                 : 0;
  const uint64_t committed = status.ullTotalPageFile > status.ullAvailPageFile
                                 ? status.ullTotalPageFile - status.ullAvailPageFile
                                 : 0;
  *text = "MemTotal: " + std::to_string(status.ullTotalPhys / kib) + " kB\n" +
          "MemAvailable: " + std::to_string(status.ullAvailPhys / kib) + " kB\n" +
          "SwapFree: " + std::to_string(swap_free / kib) + " kB\n" +
          "CommitLimit: " + std::to_string(status.ullTotalPageFile / kib) + " kB\n" +
          "Committed_AS: " + std::to_string(committed / kib) + " kB\n";
  return true;
}

bool ReadAddressSpace(int64_t* limit_kib, int64_t* used_kib) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) return false;
  *limit_kib = static_cast<int64_t>(status.ullTotalVirtual / 1024);
  *used_kib = static_cast<int64_t>((status.ullTotalVirtual - status.ullAvailVirtual) / 1024);
  return true;
}

bool ReadProcessFacts(uint32_t pid, ProcessFacts* facts) {
  PROCESSENTRY32W entry{};
  if (pid == 0 || !FindProcessEntry(pid, &entry)) return false;
  ProcessFacts found;
  found.parent_pid = entry.th32ParentProcessID;
  found.threads = static_cast<int32_t>(entry.cntThreads);
  found.state = 'R';
  // Windows has neither process groups nor POSIX sessions.
  found.process_group = -1;
  found.session = -1;
  found.detailed = false;
  bool full_query = false;
  Handle process(OpenForQuery(pid, &full_query));
  if (process.valid()) {
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) found.state = 'Z';
    FILETIME created{}, ended{}, kernel{}, user{};
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    if (::GetProcessTimes(process.get(), &created, &ended, &kernel, &user) &&
        ::GetProcessMemoryInfo(process.get(), &memory, sizeof(memory))) {
      const uint64_t boot = BootFileTime();
      const uint64_t start = FileTimeValue(created);
      found.cpu_ticks = FileTimeValue(kernel) + FileTimeValue(user);
      found.start_ticks = start > boot ? start - boot : 0;
      found.resident_kib = static_cast<int64_t>(memory.WorkingSetSize / 1024);
      // Windows keeps no address-space size per process where another process can read it;
      // the commit charge (private memory backed by RAM or the page file) stands in.
      found.virtual_kib = static_cast<int64_t>(memory.PagefileUsage / 1024);
      found.detailed = true;
    }
  }
  *facts = found;
  return true;
}

bool ReadProcessExePath(uint32_t pid, std::string* path) {
  if (pid == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Handle process(OpenExact(PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (!process.valid()) return false;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, &buffer[0], &size)) {
      buffer.resize(size);
      *path = WithForwardSlashes(WideText(buffer));
      return true;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return false;
    buffer.resize(buffer.size() * 2);
  }
}

bool ReadProcessOwnerUid(uint32_t, int64_t*) {
  // Windows owners are security identifiers, not numbers.
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool CountProcessDescriptors(uint32_t pid, int32_t* count) {
  if (pid == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Handle process(OpenExact(PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (!process.valid()) return false;
  DWORD handles = 0;
  if (!::GetProcessHandleCount(process.get(), &handles)) return false;
  *count = static_cast<int32_t>(handles);
  return true;
}

bool ReadProcessComm(uint32_t pid, std::string* name) {
  PROCESSENTRY32W entry{};
  if (pid == 0 || !FindProcessEntry(pid, &entry)) return false;
  // The image file name, as the process table keeps it.
  *name = WideToNarrow(entry.szExeFile, wcslen(entry.szExeFile));
  return true;
}

bool ReadProcessCwd(uint32_t pid, std::string* path) {
  if (pid != CurrentProcessId()) {
    // Another process's current directory sits in its own memory, in undocumented structures.
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return false;
  std::wstring buffer(size, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(size, &buffer[0]);
  if (n == 0 || n >= size) return false;
  buffer.resize(n);
  *path = WithForwardSlashes(WideText(buffer));
  return true;
}

bool ReadProcessCmdline(uint32_t pid, std::string* bytes) {
  std::wstring line;
  if (pid == CurrentProcessId()) {
    line = ::GetCommandLineW();
  } else {
    if (pid == 0) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    Handle process(OpenExact(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, pid));
    if (!process.valid()) process.Reset(OpenExact(PROCESS_QUERY_LIMITED_INFORMATION, pid));
    if (!process.valid() || !ReadOtherCommandLine(process.get(), &line)) return false;
  }
  // Split the way the C runtime splits its own command line.
  int count = 0;
  wchar_t** argv = line.empty() ? nullptr : ::CommandLineToArgvW(line.c_str(), &count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += WideToNarrow(argv[i], wcslen(argv[i]));
    text.push_back('\0');
  }
  if (argv != nullptr) ::LocalFree(argv);
  *bytes = text;
  return true;
}

bool IsProcessOfCurrentUser(uint32_t pid) {
  if (pid == 0) return false;
  static const std::vector<BYTE> own = TokenUserOf(::GetCurrentProcess());
  Handle process(OpenExact(PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (own.empty() || !process.valid()) return false;
  const std::vector<BYTE> user = TokenUserOf(process.get());
  return !user.empty() &&
         ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(own.data())->User.Sid) != 0;
}

bool ListProcessIds(std::vector<uint32_t>* pids) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  std::vector<uint32_t> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // Id 0 is the idle process, no process one can open or end.
    if (entry.th32ProcessID != 0) found.push_back(entry.th32ProcessID);
  }
  std::sort(found.begin(), found.end());
  pids->swap(found);
  return true;
}

bool KillProcessNow(uint64_t pid) {
  if (pid == 0 || pid > UINT32_MAX) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Handle process(
      OpenExact(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, static_cast<uint32_t>(pid)));
  if (!process.valid()) return false;
  return ::TerminateProcess(process.get(), 1) != 0;
}

int64_t ClockTicksPerSecond() { return kTicksPerSecond; }

bool ReadBootTime(int64_t* boot_seconds, int64_t* ticks_per_second) {
  *boot_seconds = static_cast<int64_t>((BootFileTime() - kUnixEpochFileTime) / kTicksPerSecond);
  *ticks_per_second = kTicksPerSecond;
  return true;
}

int64_t RaiseOpenFileLimit(int64_t wanted) {
  // Handles have no per-process limit worth raising; the C runtime's table of streams has.
  const int current = ::_getmaxstdio();
  if (wanted > current) {
    const int target = wanted > kMaxStdioStreams ? kMaxStdioStreams : static_cast<int>(wanted);
    if (target > current) ::_setmaxstdio(target);
  }
  return ::_getmaxstdio();
}

void ReleaseFreeHeapMemory() {
  // The C runtime's heap first (it gives whole free regions back), then the process heap,
  // whose free blocks HeapCompact merges and decommits.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace os
}  // namespace zvt
