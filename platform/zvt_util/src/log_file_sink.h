// LogFileSink: the logger's file sink. Appends formatted lines to one file and rotates it by
// size, keeping a fixed number of older files ("Orvane.log" -> "Orvane.1.log" -> ... ->
// "Orvane.<n>.log", the oldest dropped).
//
// Unlike a sink that fopen()s its path, it never writes through a link: the file is opened
// with the link refused (POSIX O_NOFOLLOW; Windows, a reparse point is refused), created with
// mode 0644 whatever the umask, and a file with a second hard link is refused too, so a name
// planted in the log directory cannot make the process append to some other file.
//
// Not thread-safe on its own (null mutex): the logger calls it under its own lock.
#ifndef ZVT_SRC_LOG_FILE_SINK_H_
#define ZVT_SRC_LOG_FILE_SINK_H_

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvt {

class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Opens `path` for appending. Throws spdlog::spdlog_ex, saying why, when it cannot be opened
  // or is refused (a link, no regular file, a second hard link). `max_bytes` is the size past
  // which the file rotates before the next line; `max_files` older files are kept (0: the file
  // is emptied by starting it anew instead).
  LogFileSink(std::string path, size_t max_bytes, size_t max_files);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  // The name of the index-th older file: 0 is `path` itself, "dir/a.log" -> "dir/a.3.log".
  static std::string RotatedName(const std::string& path, size_t index);

 protected:
  // Throws spdlog::spdlog_ex when the line could not be written; the logger reports it.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Shifts the older files up by one and starts a new file under `path_`.
  void Rotate();
  // Opens `path_`; throws with the reason on failure.
  void Open();

  const std::string path_;
  const size_t max_bytes_;
  const size_t max_files_;
  intptr_t handle_ = -1;
  uint64_t current_bytes_ = 0;
};

}  // namespace zvt

#endif  // ZVT_SRC_LOG_FILE_SINK_H_
