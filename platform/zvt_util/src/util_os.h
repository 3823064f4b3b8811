// OS primitives behind the utility library's tool, string, file, directory, time, process and
// loader families. The portable code calls only these; each platform implements them in its
// own *_posix.cpp / *_win32.cpp files. Every function is thread-safe unless it says otherwise,
// and failures leave the OS error number readable through LastErrorCode().
#ifndef ZVT_SRC_UTIL_OS_H_
#define ZVT_SRC_UTIL_OS_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zvt {
namespace os {

// --- process (process_os_posix.cpp, process_os_win32.cpp) ---
uint32_t CurrentProcessId();
// The running executable's full path; empty when the OS cannot tell.
std::string ExecutablePath();
int LastErrorCode();
void SetLastErrorCode(int code);
// Starts `file` with argv = {file, args...}. `workdir` empty: inherit the current directory.
// `output_file` empty: inherit standard output and error; otherwise both are appended to it.
// The child is reaped in the background when it ends (by its own pid only), so it never stays a
// zombie and its exit status is not available to the caller.
// False with the OS error number set when the process could not be started.
bool SpawnProcess(const std::string& file, const std::string& workdir,
                  const std::vector<std::string>& args, const std::string& output_file,
                  uint64_t* pid_out);
// Ends the process at once with `status`: no exit handlers, no static destructors.
[[noreturn]] void ExitImmediately(int status);
// The text of the system's memory table ("MemTotal: ... kB" lines); false when unreadable.
bool ReadMemoryTable(std::string* text);
// The address-space limit of this process and its current size, in KiB. Unlimited is
// reported as -1.
bool ReadAddressSpace(int64_t* limit_kib, int64_t* used_kib);
// Facts about process `pid` from the system's process table (Linux: /proc/<pid>; Windows: the
// toolhelp snapshot and OpenProcess). Each answers false when the process does not exist or
// cannot be inspected.
struct ProcessFacts {
  uint32_t parent_pid = 0;
  char state = '\0';          // the kernel's state letter ('Z' for a zombie or an ended process)
  int64_t process_group = 0;  // -1 where the system has no process groups (Windows)
  int64_t session = 0;        // -1 where the system has no POSIX sessions (Windows)
  // False when only parent_pid, state and threads are known: the process is listed but may
  // not be opened (Windows: a process of another user or a protected one). The fields below
  // are 0 then.
  bool detailed = true;
  uint64_t cpu_ticks = 0;  // user plus system time, in clock ticks
  int32_t threads = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
  int64_t virtual_kib = 0;
  int64_t resident_kib = 0;
};
bool ReadProcessFacts(uint32_t pid, ProcessFacts* facts);
bool ReadProcessExePath(uint32_t pid, std::string* path);
bool ReadProcessOwnerUid(uint32_t pid, int64_t* uid);
// True when `pid` runs as this process's user (POSIX: the same real user id; Windows: the
// same user in the process tokens).
bool IsProcessOfCurrentUser(uint32_t pid);
// The number of open descriptors of `pid`.
bool CountProcessDescriptors(uint32_t pid, int32_t* count);
// The process's command name as the kernel keeps it (at most 15 bytes, settable by the
// process itself), without the line end.
bool ReadProcessComm(uint32_t pid, std::string* name);
// The current directory of `pid`.
bool ReadProcessCwd(uint32_t pid, std::string* path);
// The argument vector of `pid` as the kernel keeps it: the arguments, argv[0] first, each
// ended by a NUL byte. Empty for a kernel thread or a zombie.
bool ReadProcessCmdline(uint32_t pid, std::string* bytes);
// The ids of every process in the system's process table, ascending.
bool ListProcessIds(std::vector<uint32_t>* pids);
// Sends SIGKILL to `pid`. False with the error number set (ESRCH, EPERM); ids that are 0 or
// beyond the system's process ids fail with ESRCH and signal nothing.
bool KillProcessNow(uint64_t pid);
// Clock ticks per second, the unit of ProcessFacts' tick counts.
int64_t ClockTicksPerSecond();
// Boot time in seconds since the epoch and the clock-tick rate the start ticks are counted in.
bool ReadBootTime(int64_t* boot_seconds, int64_t* ticks_per_second);
// Raises the soft limit of open descriptors to at least `wanted`, bounded by the hard limit;
// never lowers it. The soft limit in force afterwards, or -1 when it cannot be read.
int64_t RaiseOpenFileLimit(int64_t wanted);
// Hands the heap's free memory back to the system (all allocator arenas). A no-op where the
// allocator cannot.
void ReleaseFreeHeapMemory();

// --- files and directories (file_os_posix.cpp) ---
// Creates one directory with mode 0755. True when it was created or already is a directory.
bool MakeOneDir(const std::string& path);
// Replaces `path` by a new file holding `data`: written to a temporary file beside it and
// renamed over it. Refuses (false, error ELOOP) when `path` is a symbolic link.
bool ReplaceFile(const std::string& path, const std::string& data);
// Appends `data` to `path` (created 0644 when missing); never follows a symlink at `path`.
bool AppendFile(const std::string& path, const std::string& data);
// Creates `path` when missing and gives it mode 0644 whatever the umask (POSIX; a no-op on
// Windows, where the directory's access list decides). Refuses a symbolic link or anything but
// a regular file. For writers that open the file by other means afterwards (streams, libzip).
bool SetOutputFileMode(const std::string& path);
// True when `path` is a directory that only this user or the administrator can change: POSIX,
// owned by the effective user or root and writable by neither group nor others, and no symbolic
// link itself; Windows, a directory that
// is no reparse point, owned by this user, SYSTEM or the administrators. Otherwise false with `why`
// naming the path and the reason.
bool CheckPrivateDir(const std::string& path, std::string* why);
// Opens `path` for appending without following a link: created with mode 0644 when missing
// (whatever the umask); an existing file that is a symbolic link (Windows: a reparse point), is
// no regular file, or has a second hard link is refused with `why` saying so. A file that group
// or others may write loses that right. The handle (>= 0) is for the Log* functions below; -1
// on failure.
intptr_t OpenLogFile(const std::string& path, std::string* why);
// Appends all of `data`; false with the OS error number set when that failed.
bool WriteLogFile(intptr_t handle, const std::string& data);
// The file's current size in bytes; -1 when it cannot be told.
int64_t LogFileSize(intptr_t handle);
void CloseLogFile(intptr_t handle);
// Windows takes '\\' as a separator too: there every one becomes '/', the separator the utility
// library splits paths at (the second byte of a double-byte character stays). POSIX: unchanged.
void UseForwardSlashes(std::string* path);
// True when `path` itself, not what it leads to, is a symbolic link; on Windows any reparse
// point (symbolic link, junction, mount point), which std::filesystem there does not report.
// False for anything else and for a missing path.
bool IsLink(const std::string& path);
// How ReadRegularFile ended (the values of CFileUtil::ReadStatus, and kUntrustedOwner).
enum class RegularRead { kOk, kMissing, kNotRegular, kTooLarge, kUntrustedOwner, kFailed };
// Reads all of `path` into `out` when `path` itself is a regular file of at most `max_bytes`
// bytes: opened without following a symbolic link (Windows: refusing any reparse point), the
// type checked on the opened file, never blocking on a FIFO or device. With
// `trusted_owner_only`, the opened file must also belong to this process's user or to root
// (Windows: this user, SYSTEM or the Administrators), checked before anything is read.
RegularRead ReadRegularFile(const std::string& path, uint64_t max_bytes, std::string* out,
                            bool trusted_owner_only = false);
// Writes `data` to a new temporary file beside `path` (owner-only, POSIX mode 0600), then
// gives it the name `path` only when that name is free. Never replaces nor writes through
// anything at `path`.
bool CreateNewFile(const std::string& path, const std::string& data);

// --- time (time_os_posix.cpp) ---
int64_t WallClockSeconds();
// The calendar fields of `seconds` since 1970-01-01 UTC in the local time zone. False when the
// system cannot convert it.
bool LocalCalendar(int64_t seconds, std::tm* local);
// Re-reads the time-zone rules (and with them the daylight-saving state) from the environment.
void ReloadTimeZone();

// --- character sets (charset_os_posix.cpp) ---
// The character set of the process's current locale (LC_CTYPE), e.g. "UTF-8".
std::string LocaleCharset();
// Converts `text` from `charset` to UTF-8. Bytes that are invalid in `charset` become U+FFFD.
// False (and `out` untouched) when the system does not know `charset`.
bool ConvertToUtf8(const std::string& text, const std::string& charset, std::string* out);

// --- loadable modules (lib_loader_posix.cpp) ---
// Handles are opaque; null means failure, and `error` then holds the loader's message.
void* OpenModule(const std::string& path, std::string* error);
void* FindSymbol(void* module, const std::string& name, std::string* error);
void CloseModule(void* module);

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_UTIL_OS_H_
