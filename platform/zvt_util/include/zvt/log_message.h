// CLogMessage: the process-wide logger (one log file per process, over spdlog).
//
//   zvt::CLogMessage::SetLogAbsolutePath("/var/.../plugin_log");
//   zvt::CLogMessage::GetInstance()->log(4, "src/main_worker", 313, "started %s", name, "");
//
// Levels (ZvtLogLevel): 2 error, 3 warning, 4 info, 5 debug; a line is written when its level
// is at most the logger's level, which starts at 4 (info). Lines read:
//   2026-12-13 10:11:12.345 [info] [tid 1234] [pid 99] src/main_worker:313 message
// (local time; the OS thread id; "[pid N]" only after SetEnablePidInfo(true); the source
// position only when one is given).
//
// Where lines go: to standard error until SetLogAbsolutePath is called (so that a failure
// before the log is set up is still seen), then to "<executable name>.log" in that directory,
// created with its parents when missing. The file rotates at 10 MiB, keeping 5 older files
// ("<name>.1.log" is the newest of them). It is created with mode 0644 whatever the umask and
// never opened through a link: a link or hard-linked file under its name is refused (lines then
// go to standard error, see below). An empty directory keeps lines on standard error; a
// directory or file that cannot be created or opened sends them to standard error too, after
// one line that says why. Every line is flushed as it is written, so a crash loses none.
//
// Every operation is thread-safe; a line is never cut or interleaved with another.
#ifndef ZVT_LOG_MESSAGE_H_
#define ZVT_LOG_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zvt {

enum ZvtLogLevel : int32_t {
  ZVT_LOG_ERROR = 2,
  ZVT_LOG_WARNING = 3,
  ZVT_LOG_INFO = 4,
  ZVT_LOG_DEBUG = 5,
};

class CLogMessage {
 public:
  // The process-wide logger; never null, never destroyed (usable from exit handlers).
  static CLogMessage* GetInstance();
  // Sends the following lines to "<executable name>.log" in `dir` (empty: standard error).
  // May be called again to move the log; the previous file is closed.
  static void SetLogAbsolutePath(const std::string& dir);

  // A printf-style line at `level` with the source position `file`:`line` (file may be null:
  // no position). The message may have any length. Callers by convention pass one empty text
  // after the format's own arguments; printf ignores arguments the format does not use, which
  // is also why this declaration carries no format-checking attribute (the compiler would
  // reject that extra argument).
  void log(int32_t level, const char* file, int32_t line, const char* fmt, ...);
  // Writes `text` literally at `level`, without a source position.
  void WriteLogMessage(const std::string& text, int32_t level);
  void SetLogLevel(int32_t level);
  int32_t GetLogLevel() const;
  void SetEnablePidInfo(bool enable);
  bool IsPidInfoEnabled() const;
  // Pushes written lines to the file (they are flushed line by line already; Terminate calls
  // this once more before the process ends).
  void Flush();
  // The file being written; empty while lines go to standard error.
  std::string CurrentLogFile() const;

  // Test seam: the rotation size and the number of older files kept, for files opened by later
  // SetLogAbsolutePath calls (10 MiB and 5 by default).
  static void SetRotationForTesting(size_t max_bytes, size_t max_files);

 private:
  CLogMessage();
  ~CLogMessage();
  void Write(int32_t level, const char* file, int32_t line, const std::string& message);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvt

#endif  // ZVT_LOG_MESSAGE_H_
