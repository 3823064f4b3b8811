// CLogMessage: the process-wide logger (one log file per process, over spdlog).
//
//   zvt::CLogMessage::SetLogAbsolutePath("/var/.../plugin_log");   // before the first line
//   zvt::CLogMessage::GetInstance()->log(4, "src/main_worker", 313, "started %s", name, "");
//
// Levels (ZvtLogLevel): 2 error, 3 warning, 4 info, 5 debug; a line is written when its level
// is at most the logger's level (default 4... see SetLogLevel). Every call is thread-safe and
// a line is never cut or interleaved with another. Lines read:
//   2026-12-13 10:11:12.345 [info] [tid 1234] [pid 99] src/main_worker:313 message
// with "[pid N]" only when SetEnablePidInfo(true), and the source position only when given.
#ifndef ZVT_LOG_MESSAGE_H_
#define ZVT_LOG_MESSAGE_H_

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
  // The process-wide logger; never null.
  static CLogMessage* GetInstance();
  // The directory of the log file. Must be called before the first line is written to take
  // effect; an empty path sends lines to the fallback place documented in the README.
  static void SetLogAbsolutePath(const std::string& dir);

  // printf-style line at `level` with the source position `file`:`line` (file may be null).
  void log(int32_t level, const char* file, int32_t line, const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 5, 6)))
#endif
      ;
  // Writes `text` literally at `level`, without a source position.
  void WriteLogMessage(const std::string& text, int32_t level);
  void SetLogLevel(int32_t level);
  int32_t GetLogLevel() const;
  void SetEnablePidInfo(bool enable);
  // Writes buffered lines to the file.
  void Flush();
  // The file being written, empty before the first line.
  std::string CurrentLogFile() const;

 private:
  CLogMessage();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvt

#endif  // ZVT_LOG_MESSAGE_H_
