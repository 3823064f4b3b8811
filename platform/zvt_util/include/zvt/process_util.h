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

namespace zvt {

class IProcessUtil {
 public:
  // Slot 1.
  virtual ~IProcessUtil() = default;
  // Slot 2: the id of the calling process.
  virtual uint32_t GetCurrentProcessId() = 0;
  // Operations of slot 3 onwards are appended here, in slot order.
};

// The process-wide object; never null. Not to be deleted.
IProcessUtil* GetProcessUtil();

}  // namespace zvt

#endif  // ZVT_PROCESS_UTIL_H_
