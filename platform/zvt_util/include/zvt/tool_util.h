// CToolUtil: application paths, sleeping, process start and the process end.
#ifndef ZVT_TOOL_UTIL_H_
#define ZVT_TOOL_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class CToolUtil {
 public:
  // The directory of the running executable, without a trailing separator.
  static std::string GetApplicationDirPath();
  // The full path of the running executable.
  static std::string GetApplicationFilePath();
  // The last component of `path` ("a/b/c.txt" -> "c.txt").
  static std::string GetPathName(const std::string& path);
  // The directory part of `path` ("a/b/c.txt" -> "a/b"; "c.txt" -> "").
  static std::string GetFileDirPath(const std::string& path);
  // Folds "." and ".." components and repeated separators in place; uses '/' as separator.
  static void NormalizePath(std::string& path);
  // The last OS error number of the calling thread.
  static int GetLastErrorCode();
  static void sleep(uint32_t seconds);
  static void msleep(uint32_t milliseconds);
  // Starts `file` with the argument vector `args` (no shell) in `workdir` (empty: inherit).
  // True with the new process id in `id_out` when the process started.
  static bool StartProcess(const std::string& file, const std::string& workdir,
                           const std::vector<std::string>& args, uint32_t& id_out,
                           bool extra);
  // Ends the process: runs the registered end handlers once (flushes the log, releases the
  // instance lock), then exits with status 0 without returning. Safe from any thread; a second
  // caller while the first runs the handlers waits for the exit.
  [[noreturn]] static void Terminate();
  // Registers a function run by Terminate (and at normal exit) before the process ends, in
  // reverse order of registration.
  static void AddTerminateHandler(void (*handler)());
  // Physical total/available, virtual total/available, page file available and valid commit,
  // in KiB. False when the system could not tell.
  static bool IsMemEnough(int& phys_total, int& phys_avail, int& virt_total, int& virt_avail,
                          int& page_avail, int& commit_valid);
};

}  // namespace zvt

#endif  // ZVT_TOOL_UTIL_H_
