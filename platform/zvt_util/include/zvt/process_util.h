// IProcessUtil: queries about processes, reached through the process-wide GetProcessUtil().
//
//   uint32_t pid = zvt::GetProcessUtil()->GetCurrentProcessId();
//
// Callers reach the operations by their position in the virtual table, counted from 1 with the
// destructor first, so the order below is fixed: later operations are only ever appended after
// the last one, in slot order, never inserted. The object lives as long as the process; every
// operation may be called from any thread.
#ifndef ZVT_PROCESS_UTIL_H_
#define ZVT_PROCESS_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class IProcessUtil {
 public:
  // Slot 1.
  virtual ~IProcessUtil() = default;
  // Slot 2: the id of the calling process.
  virtual uint32_t GetCurrentProcessId() = 0;
  // Slot 3: the parent's id of process `pid`; 0 when `pid` does not exist.
  virtual uint32_t GetParentProcessId(uint32_t pid) = 0;
  // Slot 4: true while process `pid` exists and has not ended (a zombie counts as ended).
  virtual bool IsProcessRunning(uint32_t pid) = 0;
  // Slot 5: the full path of the executable of process `pid`; "" when it cannot be read
  // (no such process, or one of another user that this process may not look at).
  virtual std::string GetProcessExePath(uint32_t pid) = 0;
  // Slot 6: the number of threads of process `pid`; -1 when unknown.
  virtual int32_t GetProcessThreadCount(uint32_t pid) = 0;
  // Slot 7: when process `pid` started, in seconds since the Unix epoch; -1 when unknown.
  virtual int64_t GetProcessStartTime(uint32_t pid) = 0;
  // Slot 8: the real user id owning process `pid`; -1 when unknown.
  virtual int64_t GetProcessOwnerUid(uint32_t pid) = 0;
  // Slot 9: the resident memory of process `pid` in KiB; -1 when unknown.
  virtual int64_t GetProcessResidentKib(uint32_t pid) = 0;
  // Slot 10: the number of open handles (file descriptors) of process `pid`; -1 when they
  // cannot be counted (no such process, or no permission to list them).
  virtual int32_t GetProcessHandleCount(uint32_t pid) = 0;

  // Slots 11 to 22 take and return process ids as 64-bit values, the way the search of slot
  // 14 hands them out; an id above the system's largest process id names no process.

  // Slot 11: the command name the kernel keeps for process `pid` (Linux: at most 15 bytes,
  // and the process may change it); "" when unknown.
  virtual std::string GetProcessName(uint64_t pid) = 0;
  // Slot 12: the current directory of process `pid`; "" when it cannot be read.
  virtual std::string GetProcessWorkingDir(uint64_t pid) = 0;
  // Slot 13: the session id of process `pid`; -1 when unknown.
  virtual int64_t GetProcessSessionId(uint64_t pid) = 0;
  // Slot 14: the ids of the running processes (zombies left out) whose executable file is
  // named `image_name`: the last component of the executable's path, compared whole and
  // byte for byte (never the command line, never the changeable command name). A process
  // whose executable was replaced or deleted since it started still counts under its name.
  // Processes whose executable cannot be read (another user's, without the right to look)
  // are not found. `max_count` > 0 keeps only the `max_count` most recently started ones;
  // <= 0 keeps all. `include_self` false leaves the calling process out. Newest first
  // (start time, then id, descending); empty when none matches.
  virtual std::vector<uint64_t> FindProcessesByName(const std::string& image_name, int max_count,
                                                    bool include_self) = 0;
  // Slot 15: the ids of every process in the system, ascending; empty when unreadable.
  virtual std::vector<uint64_t> ListProcessIds() = 0;
  // Slot 16: the ids of the running processes whose parent is `pid`, ascending.
  virtual std::vector<uint64_t> GetChildProcessIds(uint64_t pid) = 0;
  // Slot 17: the processor time process `pid` has used (user plus system) in milliseconds;
  // -1 when unknown.
  virtual int64_t GetProcessCpuTimeMs(uint64_t pid) = 0;
  // Slot 18: ends process `pid` at once (SIGKILL on POSIX: it cannot be caught, so a process
  // that hangs ends as surely as one that does not). True when the kill was delivered; false
  // when there is no such process, when this process may not end it, and for id 0, which
  // never names one process. The process is gone soon after, not necessarily on return.
  virtual bool KillProcess(uint64_t pid) = 0;
  // Slot 19: the virtual memory size of process `pid` in KiB; -1 when unknown.
  virtual int64_t GetProcessVirtualKib(uint64_t pid) = 0;
  // Slot 20: the executable of process `pid` (`of_parent` false) or of its parent process
  // (`of_parent` true): the full path, or only its last component when `name_only`. "" when
  // it cannot be read. The check-mode runner asks for (id, true, false), the parent's full
  // executable path, to tell processes that a live process of this program started.
  virtual std::string GetProcessImageText(uint64_t pid, bool of_parent, bool name_only) = 0;
  // Slot 21: the process group id of process `pid`; -1 when unknown.
  virtual int64_t GetProcessGroupId(uint64_t pid) = 0;
  // Slot 22: the command line of process `pid`: its arguments, argv[0] first, each followed
  // by one NUL byte, exactly as the process was started (so an argument holding spaces stays
  // one argument). "" for a process without one (a kernel thread, a zombie) or an unknown id.
  virtual std::string GetProcessCommandLine(uint64_t pid) = 0;
  // Slot 23: true when process `pid` runs as the user this process runs as (POSIX: its real
  // user id is this process's real user id; Windows: its token's user is this process's
  // token's user). False for another user's process, one that cannot be looked at, and an
  // unknown id.
  virtual bool IsProcessOfCurrentUser(uint64_t pid) = 0;
  // Operations of slot 24 onwards are appended here, in slot order.
};

// The process-wide object; never null. Not to be deleted.
IProcessUtil* GetProcessUtil();

}  // namespace zvt

#endif  // ZVT_PROCESS_UTIL_H_
