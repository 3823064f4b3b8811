#include "zvt/log_message.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "log_file_sink.h"
#include "zvt/dir_util.h"
#include "zvt/lock_util.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

constexpr size_t kDefaultRotationBytes = size_t{10} * 1024 * 1024;
constexpr size_t kDefaultRotationFiles = 5;
constexpr char kPattern[] = "%Y-%m-%d %H:%M:%S.%e [%l] [tid %t] %v";

spdlog::level::level_enum ToSpdlogLevel(int32_t level) {
  if (level <= ZVT_LOG_ERROR) return spdlog::level::err;
  if (level == ZVT_LOG_WARNING) return spdlog::level::warn;
  if (level == ZVT_LOG_INFO) return spdlog::level::info;
  return spdlog::level::debug;
}

// The logger writes whatever passed our own level check, and flushes each line. The sinks are
// the single-threaded kind: every use is under Impl::mutex.
std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("zvt", std::move(sink));
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> MakeStderrLogger() {
  return MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_st>());
}

std::string ErrorText(int code) { return std::error_code(code, std::generic_category()).message(); }

// "<executable name>.log", without the program's ".exe" (so Orvane.exe writes Orvane.log, as
// Orvane does); a process whose path cannot be told still gets a file.
std::string LogFileName() {
  std::string name = CToolUtil::GetPathName(CToolUtil::GetApplicationFilePath());
  const size_t size = name.size();
  if (size > 4 && CStringUtil::stringEqual(name.substr(size - 4), ".exe", true)) {
    name.resize(size - 4);
  }
  if (name.empty()) name = "zvt";
  return name + ".log";
}

std::string FormatMessage(const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed <= 0) return std::string();
  std::string message(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&message[0], message.size(), fmt, args);
  message.resize(static_cast<size_t>(needed));
  return message;
}

}  // namespace

struct CLogMessage::Impl {
  std::atomic<int32_t> level{ZVT_LOG_INFO};
  std::atomic<bool> pid_info{false};

  // State below is guarded by mutex.
  mutable CMutexUtil mutex;
  std::shared_ptr<spdlog::logger> logger ZVT_GUARDED_BY(mutex) = MakeStderrLogger();  // never null
  std::string file ZVT_GUARDED_BY(mutex);
  // Write failures (a full disk): spdlog reports each one to the handler below, which sets
  // `error_in_call`; Write() turns a run of failures into one line on standard error when
  // it starts and one when writing works again.
  bool error_in_call ZVT_GUARDED_BY(mutex) = false;
  bool failing ZVT_GUARDED_BY(mutex) = false;
  std::string last_error ZVT_GUARDED_BY(mutex);
  size_t rotation_bytes ZVT_GUARDED_BY(mutex) = kDefaultRotationBytes;
  size_t rotation_files ZVT_GUARDED_BY(mutex) = kDefaultRotationFiles;

  // Says on standard error when writing the log file starts failing and when it works again:
  // once each, however many lines are lost in between.
  void ReportWriteState() ZVT_REQUIRES(mutex) {
    if (error_in_call == failing) return;
    failing = error_in_call;
    const std::string line = failing ? "log: cannot write '" + file + "' (" + last_error +
                                           "); log lines are lost until writing works again\n"
                                     : "log: writing '" + file + "' works again\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // The error handler's half: the analysis cannot see that spdlog calls it under our lock.
  void NoteWriteError(const std::string& what) ZVT_NO_THREAD_SAFETY_ANALYSIS {
    error_in_call = true;
    last_error = what;
  }

  // Switches to the log file in `dir`, or to standard error with one line saying why not.
  void Open(const std::string& dir) {
    CMutexLockUtil lock(&mutex);
    file.clear();
    logger = MakeStderrLogger();
    if (dir.empty()) return;
    if (!CDirUtil::MakeDirPath(dir)) {
      const int error = CToolUtil::GetLastErrorCode();
      logger->log(spdlog::level::err,
                  spdlog::string_view_t("cannot create log directory '" + dir +
                                        "': " + ErrorText(error) + "; logging to standard error"));
      return;
    }
    const std::string path = dir + "/" + LogFileName();
    try {
      logger = MakeLogger(std::make_shared<LogFileSink>(path, rotation_bytes, rotation_files));
      logger->set_error_handler([this](const std::string& what) {
        // Runs inside logger->log(), which is only called under `mutex`.
        NoteWriteError(what);
      });
      file = path;
      failing = false;
    } catch (const std::exception& e) {
      logger->log(spdlog::level::err,
                  spdlog::string_view_t("cannot open log file '" + path + "': " + e.what() +
                                        "; logging to standard error"));
    }
  }
};

CLogMessage* CLogMessage::GetInstance() {
  // Leaked on purpose: exit handlers and other threads log while statics are torn down.
  static CLogMessage* const instance = new CLogMessage();
  return instance;
}

CLogMessage::CLogMessage() : impl_(new Impl()) {}

CLogMessage::~CLogMessage() = default;

void CLogMessage::SetLogAbsolutePath(const std::string& dir) { GetInstance()->impl_->Open(dir); }

void CLogMessage::log(int32_t level, const char* file, int32_t line, const char* fmt, ...) {
  if (fmt == nullptr || level > impl_->level.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = FormatMessage(fmt, args);
  va_end(args);
  Write(level, file, line, message);
}

void CLogMessage::WriteLogMessage(const std::string& text, int32_t level) {
  if (level > impl_->level.load(std::memory_order_relaxed)) return;
  Write(level, nullptr, 0, text);
}

void CLogMessage::Write(int32_t level, const char* file, int32_t line, const std::string& message) {
  try {
    std::string payload;
    payload.reserve(message.size() + 64);
    if (impl_->pid_info.load(std::memory_order_relaxed)) {
      payload += "[pid " + std::to_string(GetProcessUtil()->GetCurrentProcessId()) + "] ";
    }
    if (file != nullptr) {
      payload += file;
      payload += ':';
      payload += std::to_string(line);
      payload += ' ';
    }
    payload += message;
    CMutexLockUtil lock(&impl_->mutex);
    impl_->error_in_call = false;
    impl_->logger->log(ToSpdlogLevel(level), spdlog::string_view_t(payload));
    impl_->ReportWriteState();
  } catch (...) {
    // Logging never takes the process down.
  }
}

void CLogMessage::SetLogLevel(int32_t level) {
  impl_->level.store(level, std::memory_order_relaxed);
}

int32_t CLogMessage::GetLogLevel() const { return impl_->level.load(std::memory_order_relaxed); }

void CLogMessage::SetEnablePidInfo(bool enable) {
  impl_->pid_info.store(enable, std::memory_order_relaxed);
}

bool CLogMessage::IsPidInfoEnabled() const {
  return impl_->pid_info.load(std::memory_order_relaxed);
}

void CLogMessage::Flush() {
  CMutexLockUtil lock(&impl_->mutex);
  try {
    impl_->logger->flush();
  } catch (...) {
  }
}

std::string CLogMessage::CurrentLogFile() const {
  CMutexLockUtil lock(&impl_->mutex);
  return impl_->file;
}

void CLogMessage::SetRotationForTesting(size_t max_bytes, size_t max_files) {
  Impl& impl = *GetInstance()->impl_;
  CMutexLockUtil lock(&impl.mutex);
  impl.rotation_bytes = max_bytes;
  impl.rotation_files = max_files;
}

}  // namespace zvt
