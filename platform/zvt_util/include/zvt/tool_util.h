// CToolUtil: application paths, sleeping, process start and the process end.
//
// Every function may be called from any thread. GetPathName, GetFileDirPath and NormalizePath
// work on the text alone ('/' is the separator) and never touch the file system.
#ifndef ZVT_TOOL_UTIL_H_
#define ZVT_TOOL_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class CToolUtil {
 public:
  // The directory of the running executable, without a trailing separator; "" when the
  // system cannot tell.
  static std::string GetApplicationDirPath();
  // The full path of the running executable (symbolic links resolved); "" when unknown.
  static std::string GetApplicationFilePath();
  // The last component of `path`, trailing separators ignored ("a/b/c.txt" -> "c.txt",
  // "a/b/" -> "b", "/" -> "").
  static std::string GetPathName(const std::string& path);
  // The part of `path` before its last separator ("a/b/c.txt" -> "a/b"; "/c.txt" -> "/";
  // "c.txt" -> "").
  static std::string GetFileDirPath(const std::string& path);
  // Folds "." and ".." components and repeated separators in place and drops a trailing
  // separator; a leading '/' stays, ".." above the root is dropped, leading ".." of a relative
  // path are kept ("/a/./b/../c/" -> "/a/c", "a/.." -> ".", "../x" -> "../x").
  static void NormalizePath(std::string& path);
  // The last OS error number of the calling thread.
  static int GetLastErrorCode();
  static void sleep(uint32_t seconds);
  static void msleep(uint32_t milliseconds);
  // Starts the program `file` (a path; no search along PATH) with argv = {file, args...},
  // never through a shell, in `workdir` (empty: the current directory). `output_file` empty:
  // the child shares this process's standard output and error; otherwise both are appended to
  // that file. The child gets no other open descriptor of this process, the default signal
  // dispositions and an empty signal mask. A relative `output_file` is taken from this
  // process's current directory. The child runs on its own; when it ends, a background thread
  // of this library collects its exit status (waiting for that one pid only, so children
  // started otherwise keep theirs), and no zombie of it remains. Its status is not reported.
  // True with the new process id in `id_out`; false with GetLastErrorCode() telling why (also
  // when the program does not exist or cannot be executed).
  static bool StartProcess(const std::string& file, const std::string& workdir,
                           const std::vector<std::string>& args, uint64_t& id_out,
                           const std::string& output_file);
  // Ends the process: runs the registered handlers once each, newest first, flushes the log,
  // then exits with `exit_code` (0 unless the caller reports a failure, such as a failed
  // start) without running the runtime's exit handlers or static destructors. Safe from any thread
  // and from inside an atexit handler. A second caller on another thread blocks until the first has
  // ended the process; a call from inside a handler goes on with the handlers not yet run and then
  // exits.
  [[noreturn]] static void Terminate(int exit_code = 0);
  // Registers a function that Terminate runs before the process ends, in reverse order of
  // registration. The same handlers also run at a normal exit (return from main, exit()).
  static void AddTerminateHandler(void (*handler)());
  // The memory figures of the system, in KiB, clamped to the int range:
  //   phys_total / phys_avail: installed memory and what can be given out without swapping
  //                            (MemTotal / MemAvailable);
  //   virt_total / virt_avail: this process's address-space limit and what is left of it
  //                            (the limit is clamped to INT_MAX KiB when unlimited);
  //   page_avail:              memory that can still be committed: available RAM plus free swap;
  //   commit_valid:            commit limit minus committed memory (negative when the system
  //                            has overcommitted).
  // False (outputs untouched) when the system could not tell.
  static bool IsMemEnough(int& phys_total, int& phys_avail, int& virt_total, int& virt_avail,
                          int& page_avail, int& commit_valid);
  // Returns the heap's free memory to the system, so that the memory one large, short-lived
  // allocation took does not stay resident. Costs a walk over the heap: call it after rare
  // large allocations, not routinely.
  static void ReleaseFreeHeapMemory();
  // Lets the process hold at least `count` open descriptors at once: raises the soft limit
  // of open files to `count` when it is lower, bounded by the hard limit; never lowers it.
  // Returns the soft limit in force afterwards (INT64_MAX for unlimited), -1 when unknown.
  static int64_t RaiseOpenFileLimit(int64_t count);
};

}  // namespace zvt

#endif  // ZVT_TOOL_UTIL_H_
