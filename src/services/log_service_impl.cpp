#include "log_service_impl.h"

#include <cstdio>

#include "zvt/log_message.h"
#include "zvt/service_registry.h"

namespace orvane {

namespace {
constexpr int kMessageBufferSize = 4096;
}  // namespace

LogFunction LogServiceImpl::GetLogFunction() { return &LogServiceImpl::Log; }

bool LogServiceImpl::SetLevel(int32_t level) {
  zvt::CLogMessage::GetInstance()->SetLogLevel(level);
  return true;
}

void LogServiceImpl::Log(int32_t level, const char* file, int32_t line, const char* format,
                         va_list* args) {
  if (format == nullptr) return;
  if (args == nullptr) {
    zvt::CLogMessage::GetInstance()->WriteLogMessage(format, level);
    return;
  }
  char buffer[kMessageBufferSize];
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, *args);
  // vsnprintf reports the length the whole message needs: a message that did not fit is
  // dropped rather than cut, and an empty one is not worth a line.
  if (n <= 0 || n >= kMessageBufferSize) return;
  zvt::CLogMessage::GetInstance()->WriteLogMessage(std::string(buffer, static_cast<size_t>(n)),
                                                   level);
}

bool RegisterLogService(const std::string& logPath, bool pidFlag, ServiceProvider* registry) {
  if (registry->GetService(orvane::kLogServiceName)) return true;
  zvt::CLogMessage::SetLogAbsolutePath(logPath);
  zvt::CLogMessage::GetInstance()->SetEnablePidInfo(pidFlag);
  RefPtr<IService> service(new LogServiceImpl());
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
