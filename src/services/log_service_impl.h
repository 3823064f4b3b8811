// LogServiceImpl: the "log_service" that hands plugins and services the host's LogFunction.
// Stateless; the logger's path, pid flag and level live in the utility library's logger.
#ifndef ORVANE_SRC_SERVICES_LOG_SERVICE_IMPL_H_
#define ORVANE_SRC_SERVICES_LOG_SERVICE_IMPL_H_

#include <string>

#include "orvane/log_service.h"
#include "zvt/service_registry.h"

namespace orvane {

class LogServiceImpl final : public ILogService {
 public:
  const char* GetName() override { return orvane::kLogServiceName; }
  LogFunction GetLogFunction() override;
  bool SetLevel(int32_t level) override;

  // The host's LogFunction: a literal text when `args` is null, otherwise printf-formatted
  // into 4096 characters; a message that is empty or would need 4096 characters or more is
  // dropped whole.
  static void Log(int32_t level, const char* file, int32_t line, const char* format, va_list* args);

 private:
  ~LogServiceImpl() override = default;
};

// Sets the logger's directory and pid-in-line flag, then creates and registers the log
// service in `registry`, only when none is registered yet (otherwise changes nothing). True
// when a log service is registered afterwards by this call or was already.
bool RegisterLogService(const std::string& logPath, bool pidFlag,
                        ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_LOG_SERVICE_IMPL_H_
