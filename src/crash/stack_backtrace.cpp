#include "stack_backtrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "backtrace_format.h"
#include "zvt/stack_walk.h"

namespace orvane {
namespace {

std::mutex& TableMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::map<uint64_t, std::string>& ModuleNameTable() {
  static auto* const table = new std::map<uint64_t, std::string>();
  return *table;
}

// The walked frames as backtrace lines, symbols demangled; every module is remembered.
std::string DescribeFrames(const zvt::StackFrame* frames, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < kMaxBacktraceFrames; ++i) {
    zvt::ModuleInfo module;
    zvt::FindModule(frames[i].pc, module);
    if (module.name[0] != '\0') {
      std::lock_guard<std::mutex> lock(TableMutex());
      ModuleNameTable()[module.base] = module.name;
    }
    out += FormatBacktraceLine(module.name, DemangleSymbol(frames[i].symbol), frames[i].pc,
                               module.base);
    if (out.size() >= kMaxBacktraceChars) {
      out.resize(kMaxBacktraceChars);
      break;
    }
  }
  return out;
}

}  // namespace

std::string DemangleSymbol(const std::string& symbol) {
  if (symbol.empty()) return symbol;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : symbol;
}

bool GetStackBacktrace(std::string& out, const void* context, uint64_t /*thread_id*/) {
  zvt::StackFrame frames[kMaxBacktraceFrames];
  size_t count = zvt::WalkStack(context, frames, kMaxBacktraceFrames);
  out = DescribeFrames(frames, count);
  return true;
}

bool GetThreadStack(uint64_t thread_id, std::string& out, uint32_t timeout_ms) {
  out.clear();
  if (thread_id == 0) return false;
  zvt::StackFrame frames[kMaxBacktraceFrames];
  size_t count = 0;
  if (!zvt::WalkThreadStack(static_cast<int64_t>(thread_id), frames, kMaxBacktraceFrames, count,
                            timeout_ms)) {
    return false;
  }
  out = DescribeFrames(frames, count);
  return true;
}

std::map<uint64_t, std::string> ModuleNameTableSnapshot() {
  std::lock_guard<std::mutex> lock(TableMutex());
  return ModuleNameTable();
}

}  // namespace orvane
