#include "service_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvane/log_service.h"
#include "zvt/service_registry.h"

namespace orvane {

namespace {

// 0: not looked up yet; kNoLogFunction: looked up and found nothing (logging stays off);
// anything else: the LogFunction.
constexpr uintptr_t kNotLookedUp = 0;
constexpr uintptr_t kNoLogFunction = 1;
std::atomic<uintptr_t> g_cached_log_function{kNotLookedUp};
// Null: the process-wide registry.
std::atomic<ServiceProvider*> g_log_registry{nullptr};

uintptr_t LookUpLogFunction() {
  ServiceProvider* registry = g_log_registry.load(std::memory_order_acquire);
  RefPtr<ILogService> service = orvane::GetServiceAs<ILogService>(
      registry != nullptr ? registry : GetServiceProvider(), orvane::kLogServiceName);
  LogFunction function = service ? service->GetLogFunction() : nullptr;
  return function ? reinterpret_cast<uintptr_t>(function) : kNoLogFunction;
}

// The log function, or null while logging is off.
LogFunction CachedLogFunction() {
  uintptr_t cached = g_cached_log_function.load(std::memory_order_acquire);
  if (cached == kNotLookedUp) {
    // Threads racing here all find the same answer, so the last store wins harmlessly.
    cached = LookUpLogFunction();
    g_cached_log_function.store(cached, std::memory_order_release);
  }
  if (cached == kNoLogFunction) return nullptr;
  return reinterpret_cast<LogFunction>(cached);
}

}  // namespace

void ServiceLog(orvane::LogLevel level, const char* file, int32_t line, const char* format, ...) {
  LogFunction function = CachedLogFunction();
  if (function == nullptr) return;
  va_list args;
  va_start(args, format);
  function(level, file, line, format, &args);
  va_end(args);
}

void ServiceLogText(orvane::LogLevel level, const char* file, int32_t line, const char* text) {
  LogFunction function = CachedLogFunction();
  if (function == nullptr) return;
  function(level, file, line, text, nullptr);
}

void ServiceAbort(const char* file, int32_t line, const char* condition) {
  std::string text = "abort file:";
  text += file != nullptr ? file : "(null)";
  text += " line:" + std::to_string(line) + " content:";
  if (condition != nullptr) text += condition;
  ServiceLogText(orvane::kLogError, file, line, text.c_str());
  std::abort();
}

void SetServiceLogRegistry(ServiceProvider* registry) {
  g_log_registry.store(registry, std::memory_order_release);
  g_cached_log_function.store(kNotLookedUp, std::memory_order_release);
}

}  // namespace orvane
