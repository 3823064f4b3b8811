#include "log_file_sink.h"

#include <spdlog/common.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "util_os.h"
#include "zvt/fs_path.h"

namespace zvt {

LogFileSink::LogFileSink(std::string path, size_t max_bytes, size_t max_files)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files) {
  Open();
}

LogFileSink::~LogFileSink() { os::CloseLogFile(handle_); }

std::string LogFileSink::RotatedName(const std::string& path, size_t index) {
  if (index == 0) return path;
  // The extension is what follows the last dot of the file name, unless the name starts with
  // that dot (".log" has none).
  const size_t slash = path.find_last_of("/\\");
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return path + "." + std::to_string(index);
  return path.substr(0, dot) + "." + std::to_string(index) + path.substr(dot);
}

void LogFileSink::Open() {
  std::string why;
  const intptr_t handle = os::OpenLogFile(path_, &why);
  if (handle < 0) throw spdlog::spdlog_ex(why);
  const int64_t size = os::LogFileSize(handle);
  handle_ = handle;
  current_bytes_ = size > 0 ? static_cast<uint64_t>(size) : 0;
}

void LogFileSink::Rotate() {
  os::CloseLogFile(handle_);
  handle_ = -1;
  namespace fs = std::filesystem;
  std::error_code error;
  if (max_files_ == 0) {
    fs::remove(ToFsPath(path_), error);
  }
  // rename() and remove() act on a link itself, never on what it points to.
  for (size_t index = max_files_; index > 0; --index) {
    const fs::path from = ToFsPath(RotatedName(path_, index - 1));
    if (!fs::exists(fs::symlink_status(from, error))) continue;
    const fs::path to = ToFsPath(RotatedName(path_, index));
    fs::remove(to, error);
    fs::rename(from, to, error);
  }
  Open();
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string line(formatted.data(), formatted.size());
  if (handle_ < 0) {
    Open();  // a rotation whose new file could not be opened: try again, or say why
  } else if (current_bytes_ > 0 && current_bytes_ + line.size() > max_bytes_) {
    Rotate();
  }
  if (!os::WriteLogFile(handle_, line)) {
    // The OS's own error (errno, or Windows' last error), e.g. "No space left on device".
    const std::error_code error(os::LastErrorCode(), std::system_category());
    throw spdlog::spdlog_ex("cannot write " + path_ + ": " + error.message());
  }
  current_bytes_ += line.size();
}

}  // namespace zvt
