#include "stack_backtrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "backtrace_format.h"
#include "zvt/lock_util.h"
#include "zvt/stack_walk.h"

namespace orvane {
namespace {

// The modules seen in walked stacks, by base address. Never destroyed: a crash on another
// thread may still walk its stack during exit.
struct ModuleNames {
  zvt::Mutex mutex;
  std::map<uint64_t, std::string> table ZVT_GUARDED_BY(mutex);
};

ModuleNames& SeenModules() {
  static auto* const names = new ModuleNames();
  return *names;
}

}  // namespace

std::string SymbolAt(const zvt::ModuleInfo& module, uint64_t pc, bool innermost) {
  std::string name;
  // A return address points after its call: the call itself is one byte back.
  zvt::LookupSymbol(module.path, module.base, innermost ? pc : pc - 1, name);
  return DemangleSymbol(name);
}

namespace {

// The walked frames as backtrace lines, symbols demangled; every module is remembered.
std::string DescribeFrames(const zvt::StackFrame* frames, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < kMaxBacktraceFrames; ++i) {
    zvt::ModuleInfo module;
    zvt::FindModule(frames[i].pc, module);
    if (module.name[0] != '\0') {
      ModuleNames& seen = SeenModules();
      zvt::MutexLock lock(&seen.mutex);
      seen.table[module.base] = module.name;
    }
    out += FormatBacktraceLine(module.name, SymbolAt(module, frames[i].pc, i == 0), frames[i].pc,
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

// Not inlined: without a context the walk skips exactly this frame.
[[gnu::noinline]] bool GetStackBacktrace(std::string& out, const void* context,
                                         uint64_t /*thread_id*/) {
  // Without a context the walk starts here; the caller's frame is the first one wanted.
  const size_t skip = context == nullptr ? 1 : 0;
  zvt::StackFrame frames[kMaxBacktraceFrames + 1];
  size_t count = zvt::WalkStack(context, frames, kMaxBacktraceFrames + skip);
  out = count > skip ? DescribeFrames(frames + skip, count - skip) : std::string();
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
  ModuleNames& seen = SeenModules();
  zvt::MutexLock lock(&seen.mutex);
  return seen.table;
}

}  // namespace orvane
