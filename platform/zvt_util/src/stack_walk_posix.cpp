// Stack walking with libunwind (local unwinding only) and the module lookup from
// /proc/self/maps. Everything on the walk itself is async-signal-safe: libunwind's local
// cursor works on the stack in place, and the maps file is read with open/read into buffers on
// the stack.
#define UNW_LOCAL_ONLY
#include <fcntl.h>
#include <libunwind.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zvt/lock_util.h"
#include "zvt/stack_walk.h"

namespace zvt {
namespace {

// Copies at most `size - 1` bytes of `src` and terminates; returns the length written.
size_t CopyText(char* dst, size_t size, const char* src, size_t len) {
  if (size == 0) return 0;
  size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

bool ParseHex(const char*& p, const char* end, uint64_t& value) {
  value = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
    ++p;
  }
  return p != start;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  SkipSpaces(p, end);
}

// One line of the maps file: "start-end perms offset dev inode   path".
struct MapLine {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  const char* path = nullptr;
  size_t path_len = 0;
};

bool ParseMapLine(const char* p, const char* end, MapLine& line) {
  if (!ParseHex(p, end, line.start) || p >= end || *p != '-') return false;
  ++p;
  if (!ParseHex(p, end, line.end)) return false;
  SkipSpaces(p, end);
  SkipField(p, end);  // perms
  if (!ParseHex(p, end, line.offset)) return false;
  SkipSpaces(p, end);
  SkipField(p, end);  // dev
  SkipField(p, end);  // inode
  line.path = p;
  line.path_len = static_cast<size_t>(end - p);
  return true;
}

// State of the walk over the maps file for one address.
struct ModuleSearch {
  uint64_t pc = 0;
  // The most recent mapping with file offset 0: where the module that follows starts.
  uint64_t base = 0;
  char base_path[512] = {};
  size_t base_path_len = 0;
  bool found = false;
  ModuleInfo* out = nullptr;
};

void ConsiderLine(ModuleSearch& s, const MapLine& line) {
  if (line.offset == 0 && line.path_len > 0) {
    s.base = line.start;
    s.base_path_len = CopyText(s.base_path, sizeof(s.base_path), line.path, line.path_len);
  }
  if (s.pc < line.start || s.pc >= line.end || line.path_len == 0) return;
  // The module's base is its first mapping; a file whose first mapping was not seen (an
  // anonymous region in between, say) falls back to this mapping's own start.
  bool same =
      s.base_path_len == line.path_len && std::memcmp(s.base_path, line.path, line.path_len) == 0;
  s.out->base = same ? s.base : line.start;
  CopyText(s.out->path, sizeof(s.out->path), line.path, line.path_len);
  const char* name = line.path;
  size_t name_len = line.path_len;
  for (size_t i = line.path_len; i > 0; --i) {
    if (line.path[i - 1] == '/') {
      name = line.path + i;
      name_len = line.path_len - i;
      break;
    }
  }
  CopyText(s.out->name, sizeof(s.out->name), name, name_len);
  s.found = true;
}

// --- the walk of another thread -------------------------------------------------------------

constexpr size_t kMaxRemoteFrames = 64;
enum RequestState : int { kIdle = 0, kPending = 1, kWalking = 2, kDone = 3 };

struct RemoteWalk {
  std::atomic<int64_t> target{0};
  std::atomic<int> state{kIdle};
  StackFrame frames[kMaxRemoteFrames];
  size_t max = 0;
  std::atomic<size_t> count{0};
  int wake[2] = {-1, -1};
};

RemoteWalk& Remote() {
  static RemoteWalk* const walk = new RemoteWalk();  // lives as long as the process
  return *walk;
}

void OnStackSignal(int /*sig*/, siginfo_t* /*info*/, void* ucontext) {
  int saved_errno = errno;
  RemoteWalk& r = Remote();
  if (r.target.load(std::memory_order_acquire) == static_cast<int64_t>(::syscall(SYS_gettid))) {
    int expected = kPending;
    if (r.state.compare_exchange_strong(expected, kWalking)) {
      r.count.store(WalkStack(ucontext, r.frames, r.max), std::memory_order_relaxed);
      r.state.store(kDone, std::memory_order_release);
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(r.wake[1], &byte, 1);
    }
  }
  errno = saved_errno;
}

bool PrepareRemoteWalk() {
  static const bool ready = [] {
    RemoteWalk& r = Remote();
    if (::pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_sigaction = &OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(ThreadStackSignal(), &sa, nullptr) == 0;
  }();
  return ready;
}

void DrainWake(int fd) {
  char buf[16];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

// Waits until the walk ends or `timeout_ms` passed; true when it ended.
bool WaitForWalk(RemoteWalk& r, uint32_t timeout_ms) {
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (r.state.load(std::memory_order_acquire) == kDone) return true;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return false;
    struct pollfd pfd {
      r.wake[0], POLLIN, 0
    };
    ::poll(&pfd, 1, static_cast<int>(timeout_ms - spent));
    DrainWake(r.wake[0]);
  }
}

}  // namespace

int ThreadStackSignal() { return SIGRTMIN + 5; }

size_t WalkStack(const void* ucontext, StackFrame* frames, size_t max) {
  if (frames == nullptr || max == 0) return 0;
  unw_context_t context;
  unw_cursor_t cursor;
  bool skip_self = false;
  if (ucontext != nullptr) {
    // On this architecture libunwind's context is the signal's ucontext_t; a copy keeps the
    // caller's untouched.
    std::memcpy(&context, ucontext, sizeof(context));
    if (unw_init_local2(&cursor, &context, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
  } else {
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
    skip_self = true;
  }
  size_t n = 0;
  for (;;) {
    if (skip_self) {
      skip_self = false;
    } else {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      // Names are not asked for here: libunwind reads the module's file for them and
      // allocates while it does.
      frames[n].pc = ip;
      if (++n == max) break;
    }
    if (unw_step(&cursor) <= 0) break;
  }
  return n;
}

bool FindModule(uint64_t pc, ModuleInfo& out) {
  out = ModuleInfo();
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ModuleSearch search;
  search.pc = pc;
  search.out = &out;
  char buf[4096];
  size_t used = 0;
  bool eof = false;
  while (!search.found && !eof) {
    ssize_t got = ::read(fd, buf + used, sizeof(buf) - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof = true;
      if (used == 0) break;
      buf[used++] = '\n';  // a last line without its line end
    } else {
      used += static_cast<size_t>(got);
    }
    size_t line_start = 0;
    for (size_t i = 0; i < used && !search.found; ++i) {
      if (buf[i] != '\n') continue;
      MapLine line;
      if (ParseMapLine(buf + line_start, buf + i, line)) ConsiderLine(search, line);
      line_start = i + 1;
    }
    if (line_start == 0 && used == sizeof(buf)) {
      used = 0;  // a line longer than the buffer: no module path is that long; skip it
    } else {
      std::memmove(buf, buf + line_start, used - line_start);
      used -= line_start;
    }
  }
  ::close(fd);
  if (!search.found) out = ModuleInfo();
  return search.found;
}

bool WalkThreadStack(int64_t os_thread_id, StackFrame* frames, size_t max, size_t& count,
                     uint32_t timeout_ms) {
  count = 0;
  if (os_thread_id <= 0 || frames == nullptr || max == 0) return false;
  if (os_thread_id == static_cast<int64_t>(::syscall(SYS_gettid))) {
    count = WalkStack(nullptr, frames, max);
    return true;
  }
  if (!PrepareRemoteWalk()) return false;
  static Mutex one_at_a_time;
  MutexLock lock(&one_at_a_time);
  RemoteWalk& r = Remote();
  // A walk abandoned by an earlier caller may still be running; it ends quickly.
  int state = r.state.load(std::memory_order_acquire);
  if (state == kWalking && !WaitForWalk(r, timeout_ms)) return false;
  DrainWake(r.wake[0]);
  r.max = max < kMaxRemoteFrames ? max : kMaxRemoteFrames;
  r.count.store(0, std::memory_order_relaxed);
  r.target.store(os_thread_id, std::memory_order_release);
  r.state.store(kPending, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(os_thread_id), ThreadStackSignal()) !=
      0) {
    r.state.store(kIdle, std::memory_order_release);
    r.target.store(0, std::memory_order_release);
    return false;
  }
  bool done = WaitForWalk(r, timeout_ms);
  if (!done) {
    // Withdraw the request unless the thread has just started walking.
    int expected = kPending;
    if (r.state.compare_exchange_strong(expected, kIdle)) {
      r.target.store(0, std::memory_order_release);
      return false;
    }
    done = WaitForWalk(r, timeout_ms);
    if (!done) return false;
  }
  count = r.count.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) frames[i] = r.frames[i];
  r.target.store(0, std::memory_order_release);
  r.state.store(kIdle, std::memory_order_release);
  return true;
}

}  // namespace zvt
