// Minidumps on Windows, written by the system's own writer (MiniDumpWriteDump) from the
// faulting thread, with the exception the fatal-exception filter received.
#include <windows.h>
// windows.h first: dbghelp.h and objbase.h rely on its types.
#include <dbghelp.h>
#include <objbase.h>
#include <winternl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zvt/fatal_signals.h"
#include "zvt/minidump_scrub.h"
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

// Constant once g_ready is set: the file's path in the ANSI code page (for the caller) and as
// UTF-16 (for the system), and the directory's length within the latter.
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

// The process parameters as far as the environment: the system's declaration stops at the
// command line, and the environment block's address follows it.
struct ProcessParametersToEnvironment {
  RTL_USER_PROCESS_PARAMETERS known;
  const wchar_t* environment;
};

// The process's environment block (UTF-16 strings, each ended by a NUL, the block by another).
AddressRange EnvironmentBlock() {
  const PEB* peb = NtCurrentTeb()->ProcessEnvironmentBlock;
  if (peb == nullptr || peb->ProcessParameters == nullptr) return {0, 0};
  const wchar_t* block =
      reinterpret_cast<const ProcessParametersToEnvironment*>(peb->ProcessParameters)->environment;
  if (block == nullptr) return {0, 0};
  constexpr size_t kMaxCharacters = size_t{1} << 20;  // far above the system's limit
  size_t length = 0;
  while (length + 1 < kMaxCharacters && !(block[length] == L'\0' && block[length + 1] == L'\0')) {
    ++length;
  }
  const auto start = reinterpret_cast<uintptr_t>(block);
  return {start, start + (length + 2) * sizeof(wchar_t)};
}

template <class Char>
size_t CountStrings(Char** strings) {
  size_t count = 0;
  while (strings != nullptr && strings[count] != nullptr) ++count;
  return count;
}

template <class Char>
AddressRange StringRange(const Char* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  const auto start = reinterpret_cast<uintptr_t>(text);
  return {start, start + (length + 1) * sizeof(Char)};
}

// The ranges to blank in a dump: the system's environment block, then the C runtime's copies
// of it (narrow and wide strings), as they are at the time of the dump.
struct EnvironmentRanges {
  char** narrow;
  wchar_t** wide;
  size_t narrow_count;
  size_t wide_count;
};

AddressRange EnvironmentRangeAt(void* context, size_t index) {
  const auto* ranges = static_cast<const EnvironmentRanges*>(context);
  if (index == 0) return EnvironmentBlock();
  --index;
  if (index < ranges->narrow_count) return StringRange(ranges->narrow[index]);
  return StringRange(ranges->wide[index - ranges->narrow_count]);
}

bool TransferAt(void* context, uint64_t offset, void* data, size_t size, bool write) {
  HANDLE file = static_cast<HANDLE>(context);
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD moved = 0;
    const BOOL ok = write ? ::WriteFile(file, bytes, chunk, &moved, &at)
                          : ::ReadFile(file, bytes, chunk, &moved, &at);
    if (!ok || moved == 0) return false;
    bytes += moved;
    offset += moved;
    size -= moved;
  }
  return true;
}

bool ReadAt(void* context, uint64_t offset, void* data, size_t size) {
  return TransferAt(context, offset, data, size, false);
}

bool WriteAt(void* context, uint64_t offset, const void* data, size_t size) {
  return TransferAt(context, offset, const_cast<void*>(data), size, true);
}

// Takes the environment out of the dump just written to `file` (see zvt/minidump_scrub.h):
// memory the writer took in because the stack referred to it can hold environment strings.
bool ScrubEnvironment(HANDLE file) {
  EnvironmentRanges environment{_environ, _wenviron, CountStrings(_environ),
                                CountStrings(_wenviron)};
  const DumpFileAccess access{file, ReadAt, WriteAt};
  const AddressRangeSource ranges{
      &environment, 1 + environment.narrow_count + environment.wide_count, EnvironmentRangeAt};
  return ScrubMinidump(access, ranges);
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
      named ? ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, directory.c_str(),
                                    static_cast<int>(directory.size()), nullptr, 0)
            : 0;
  const int wide = named ? ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.c_str(), -1,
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
    // A dump that still holds the environment is not kept.
    written = written && ScrubEnvironment(file);
    ::CloseHandle(file);
    if (!written) ::DeleteFileW(g_wide_path);
  }
  ::SetLastError(saved_error);
  g_dump_state.store(written ? kWritten : kIdle, std::memory_order_release);
  if (written && path_out != nullptr && path_len > 0) CopyString(g_path, path_out, path_len);
  return written;
}

}  // namespace zvt
