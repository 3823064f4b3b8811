#include "zvt/tool_util.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "util_os.h"
#include "zvt/lock_util.h"
#include "zvt/log_message.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace {

// The terminate handlers and who is running them. Leaked on purpose: Terminate may run while
// static destructors of the exiting process run on another thread.
struct TerminateState {
  Mutex mutex;
  std::vector<void (*)()> handlers ZVT_GUARDED_BY(mutex);
  bool atexit_hooked ZVT_GUARDED_BY(mutex) = false;
  bool terminating ZVT_GUARDED_BY(mutex) = false;
  std::thread::id terminating_thread ZVT_GUARDED_BY(mutex);
};

TerminateState& Terminating() {
  static TerminateState* state = new TerminateState();
  return *state;
}

// Runs the handlers not run yet, newest first, each once. A handler is taken off the list
// before it runs, so a nested call (a handler that ends the process itself) goes on with the
// rest and nothing runs twice.
void RunPendingHandlers() {
  TerminateState& state = Terminating();
  for (;;) {
    void (*handler)() = nullptr;
    {
      MutexLock lock(&state.mutex);
      if (state.handlers.empty()) break;
      handler = state.handlers.back();
      state.handlers.pop_back();
    }
    handler();
  }
  CLogMessage::GetInstance()->Flush();
  std::fflush(nullptr);
}

// atexit hook: a normal exit runs the handlers too (without ending the process early, so the
// exit status stays the one main returned).
void RunHandlersAtExit() { RunPendingHandlers(); }

bool ParseMemoryLine(const std::string& table, const char* key, int64_t* kib) {
  const std::string needle = std::string(key) + ":";
  size_t pos = 0;
  while ((pos = table.find(needle, pos)) != std::string::npos) {
    if (pos == 0 || table[pos - 1] == '\n') {
      const char* start = table.c_str() + pos + needle.size();
      char* end = nullptr;
      const long long value = std::strtoll(start, &end, 10);
      if (end == start) return false;
      *kib = value;
      return true;
    }
    pos += needle.size();
  }
  return false;
}

int ClampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::string CToolUtil::GetApplicationFilePath() { return os::ExecutablePath(); }

std::string CToolUtil::GetApplicationDirPath() { return GetFileDirPath(GetApplicationFilePath()); }

int CToolUtil::GetLastErrorCode() { return os::LastErrorCode(); }

void CToolUtil::sleep(uint32_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void CToolUtil::msleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool CToolUtil::StartProcess(const std::string& file, const std::string& workdir,
                             const std::vector<std::string>& args, uint64_t& id_out,
                             const std::string& output_file) {
  uint64_t pid = 0;
  if (!os::SpawnProcess(file, workdir, args, output_file, &pid)) return false;
  id_out = pid;
  return true;
}

void CToolUtil::Terminate(int exit_code) {
  TerminateState& state = Terminating();
  {
    MutexLock lock(&state.mutex);
    if (state.terminating && state.terminating_thread != std::this_thread::get_id()) {
      // Another thread is ending the process; it never gives the lock back in a way that lets
      // this caller return, so wait for the exit.
      CondVar never(&state.mutex);
      for (;;) never.Wait();
    }
    state.terminating = true;
    state.terminating_thread = std::this_thread::get_id();
  }
  RunPendingHandlers();
  os::ExitImmediately(exit_code);
}

void CToolUtil::AddTerminateHandler(void (*handler)()) {
  if (handler == nullptr) return;
  TerminateState& state = Terminating();
  bool hook = false;
  {
    MutexLock lock(&state.mutex);
    state.handlers.push_back(handler);
    hook = !state.atexit_hooked;
    state.atexit_hooked = true;
  }
  if (hook) std::atexit(&RunHandlersAtExit);
}

bool CToolUtil::IsMemEnough(int& phys_total, int& phys_avail, int& virt_total, int& virt_avail,
                            int& page_avail, int& commit_valid) {
  std::string table;
  if (!os::ReadMemoryTable(&table)) return false;
  int64_t total = 0;
  if (!ParseMemoryLine(table, "MemTotal", &total)) return false;
  int64_t available = 0;
  if (!ParseMemoryLine(table, "MemAvailable", &available)) {
    // Kernels before 3.14 have no MemAvailable: estimate it the way tools did then.
    int64_t free_kib = 0, buffers = 0, cached = 0;
    ParseMemoryLine(table, "MemFree", &free_kib);
    ParseMemoryLine(table, "Buffers", &buffers);
    ParseMemoryLine(table, "Cached", &cached);
    available = free_kib + buffers + cached;
  }
  int64_t swap_free = 0, commit_limit = 0, committed = 0;
  ParseMemoryLine(table, "SwapFree", &swap_free);
  ParseMemoryLine(table, "CommitLimit", &commit_limit);
  ParseMemoryLine(table, "Committed_AS", &committed);

  int64_t space_limit = -1, space_used = 0;
  os::ReadAddressSpace(&space_limit, &space_used);
  if (space_limit < 0 || space_limit > INT_MAX) space_limit = INT_MAX;

  phys_total = ClampToInt(total);
  phys_avail = ClampToInt(available);
  virt_total = ClampToInt(space_limit);
  virt_avail = ClampToInt(space_limit > space_used ? space_limit - space_used : 0);
  page_avail = ClampToInt(available + swap_free);
  commit_valid = ClampToInt(commit_limit - committed);
  return true;
}

void CToolUtil::ReleaseFreeHeapMemory() { os::ReleaseFreeHeapMemory(); }

int64_t CToolUtil::RaiseOpenFileLimit(int64_t count) { return os::RaiseOpenFileLimit(count); }

}  // namespace zvt
