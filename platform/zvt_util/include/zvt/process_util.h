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
  // Operations of slot 11 onwards are appended here, in slot order.
};

// The process-wide object; never null. Not to be deleted.
IProcessUtil* GetProcessUtil();

}  // namespace zvt

#endif  // ZVT_PROCESS_UTIL_H_
