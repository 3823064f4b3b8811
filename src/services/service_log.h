// ServiceLog: how the host's services write to the log.
//
//   ServiceLog(orvane::kLogInfo, "src/timer_service_impl", __LINE__, "timer %lld started", id);
//   ServiceLogText(orvane::kLogWarning, "src/ipc_service_impl", __LINE__, "literal, 100% as is");
//
// ServiceLog's format is checked against its arguments by the compiler; ServiceLogText writes
// its text as it is, so a '%' in it needs no escaping.
//
// The log function is looked up once through the registry's "log_service" and cached for
// the life of the process. A call made before the log service is registered finds nothing and
// switches ServiceLog off for good; startup registers the log service first. Thread-safe.
//
// The registry is the process-wide one unless SetServiceLogRegistry names another; tests
// point ServiceLog at a registry of their own that holds a recording log service.
#ifndef ORVANE_SRC_SERVICES_SERVICE_LOG_H_
#define ORVANE_SRC_SERVICES_SERVICE_LOG_H_

#include <cstdint>

#include "orvane/log_service.h"

class ServiceProvider;

namespace orvane {

#if defined(__MINGW_PRINTF_FORMAT)
#define ORVANE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_arg)))
#elif defined(__GNUC__)
#define ORVANE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define ORVANE_PRINTF_FORMAT(format_index, first_arg)
#endif

// Writes `format` filled with the arguments, printf style.
void ServiceLog(orvane::LogLevel level, const char* file, int32_t line, const char* format, ...)
    ORVANE_PRINTF_FORMAT(4, 5);
// Writes `text` as it is.
void ServiceLogText(orvane::LogLevel level, const char* file, int32_t line, const char* text);

// Logs "abort file:<file> line:<line> content:<condition>" at level 2, then aborts the process.
[[noreturn]] void ServiceAbort(const char* file, int32_t line, const char* condition);

// Checks a precondition; on failure logs the failed condition with the given source tag
// (such as "src/timer_service_impl") and aborts.
#define ORVANE_SERVICE_CHECK(cond, file_tag)                \
  do {                                                      \
    if (!(cond)) ServiceAbort((file_tag), __LINE__, #cond); \
  } while (0)

// Makes ServiceLog look the log service up in `registry` (null: the process-wide registry)
// and forgets the cached log function, so the next ServiceLog looks it up again. `registry`
// must outlive its use by ServiceLog.
void SetServiceLogRegistry(ServiceProvider* registry);

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_SERVICE_LOG_H_
