// ILogService: the way into the host's log file.
//
//   LogFunction log = log_service->GetLogFunction();
//   log(4, __FILE__, __LINE__, "plugin ready", nullptr);   // literal text, no % processing
//
// Levels: 2 error, 3 warning, 4 information, 5 debug. The function may be called from any
// thread; a formatted message of 4096 characters or more is dropped whole.
#ifndef ORVANE_LOG_SERVICE_H_
#define ORVANE_LOG_SERVICE_H_

#include <cstdarg>
#include <cstdint>

#include "orvane/service.h"

// `args` null: `format` is logged literally. Otherwise it is formatted printf-style.
// `file` and `line` name the caller's position.
using LogFunction = void (*)(int32_t level, const char* file, int32_t line, const char* format,
                             va_list* args);

namespace orvane {
enum LogLevel : int32_t { kLogError = 2, kLogWarning = 3, kLogInfo = 4, kLogDebug = 5 };
}  // namespace orvane

class ILogService : public IService {
 public:
  virtual LogFunction GetLogFunction() = 0;
  // Changes the logger's level; always true.
  virtual bool SetLevel(int32_t level) = 0;

 protected:
  ~ILogService() override = default;
};

#endif  // ORVANE_LOG_SERVICE_H_
