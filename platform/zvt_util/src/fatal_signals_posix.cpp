#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "zvt/fatal_signals.h"

extern char** environ;

namespace zvt {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = size_t{64} * 1024;

FatalSignalHandler g_handler = nullptr;

void OnFatalSignal(int sig, siginfo_t* info, void* ucontext) {
  if (g_handler != nullptr) g_handler(sig, info, ucontext);
  EndBySignal(sig);
}

// Releases the thread's alternate stack when the thread ends.
struct AltStackOwner {
  void* mapping = nullptr;
  size_t size = 0;
  ~AltStackOwner() {
    if (mapping == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(mapping, size);
  }
};

// Closes every descriptor from `first` on. Async-signal-safe.
void CloseDescriptorsFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  // Kernels before 5.9: every number up to the limit, capped so that a huge limit costs at
  // most a moment.
  struct rlimit limit {};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < last) {
    last = limit.rlim_cur;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// The descriptor the child reports a failed start on, until execve closes it.
constexpr int kStartErrorFd = STDERR_FILENO + 1;

// SpawnWithInput with SIGPIPE blocked; `child_mask` is the signal mask the child starts with.
int SpawnWithPipe(const char* path, char* const argv[], char* const envp[], const char* input,
                  size_t len, const sigset_t& child_mask) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // A failed start is told through a close-on-exec pipe: a successful execve closes it without
  // a word. (vfork would let the child set a variable here instead, but where vfork is a plain
  // fork, as under some sanitizers, that write would be lost.)
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  // vfork: the child borrows this thread's stack and memory until execve, runs no atfork
  // handler and allocates nothing, which is what a crashed process can still afford. Its
  // descriptor table is its own, so the closing below leaves this process's alone.
  pid_t pid = ::vfork();
  if (pid == 0) {
    int error = 0;
    if (::dup2(fds[0], STDIN_FILENO) < 0) error = errno;
    // The status pipe moves to a known number, so that every other descriptor can go.
    int report = status[1];
    if (error == 0 && report != kStartErrorFd) {
      report = ::dup3(status[1], kStartErrorFd, O_CLOEXEC);
      if (report < 0) {
        error = errno;
        report = status[1];
      }
    }
    if (error == 0) {
      // The reporter holds nothing of the crashed process (a plugin's sockets and files).
      CloseDescriptorsFrom(kStartErrorFd + 1);
      ::pthread_sigmask(SIG_SETMASK, &child_mask, nullptr);
      ::execve(path, argv, envp);
      error = errno == 0 ? ENOEXEC : errno;
    }
    ssize_t ignored = ::write(report, &error, sizeof(error));
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(status[1]);
  int start_error = 0;
  if (pid > 0) {
    ssize_t n;
    do {
      n = ::read(status[0], &start_error, sizeof(start_error));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(start_error))) start_error = 0;
  }
  ::close(status[0]);
  if (pid < 0 || start_error != 0) {
    ::close(fds[1]);
    if (pid > 0) {
      int wait_status = 0;
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }
    return -1;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fds[1], input + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  return pid;
}

}  // namespace

bool EnsureAltSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
  static thread_local AltStackOwner owner;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kAltStackSize + page;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page stays inaccessible: an overflow of the handler's own stack faults instead
  // of writing over whatever lies below.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return false;
  }
  owner.mapping = mapping;
  owner.size = size;
  return true;
}

bool InstallFatalSignalHandler(FatalSignalHandler handler) {
  g_handler = handler;
  EnsureAltSignalStack();
  bool ok = true;
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  }
  return ok;
}

int64_t FaultingThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

uint32_t FatalSignalExceptionCode(int sig, const void* siginfo, const void* ucontext) {
  const auto* info = static_cast<const siginfo_t*>(siginfo);
  const int code = info != nullptr ? info->si_code : 0;
  switch (sig) {
    case SIGSEGV: {
      uint64_t sp = 0;
#if defined(__x86_64__)
      if (ucontext != nullptr) {
        sp = static_cast<uint64_t>(
            static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RSP]);
      }
#endif
      const uint64_t addr = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
      const uint64_t distance = addr > sp ? addr - sp : sp - addr;
      if (sp != 0 && addr != 0 && distance < kStackOverflowReach) return 0xC00000FD;
      return 0xC0000005;  // access violation
    }
    case SIGBUS:
      return code == BUS_ADRALN ? 0x80000002   // datatype misalignment
                                : 0xC0000006;  // in-page error
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094;
        case FPE_INTOVF:
          return 0xC0000095;
        case FPE_FLTDIV:
          return 0xC000008E;
        case FPE_FLTOVF:
          return 0xC0000091;
        case FPE_FLTUND:
          return 0xC0000093;
        case FPE_FLTRES:
          return 0xC000008F;
        case FPE_FLTSUB:
          return 0xC000008C;
        default:
          return 0xC0000090;  // invalid floating-point operation
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096   // privileged instruction
                                                      : 0xC000001D;  // illegal instruction
    case SIGABRT:
      return 0xC0000409;  // abort(): the runtime's fail-fast code
    default:
      return 0xC0000005;
  }
}

int SpawnWithInput(const char* path, char* const argv[], char* const envp[], const char* input,
                   size_t len) {
  // A reporter that ends before it has read its input (it could not start, or faulted) must
  // not end this process by SIGPIPE: the write then fails with EPIPE instead.
  sigset_t pipe_signal;
  sigset_t saved_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved_mask);
  const int pid = SpawnWithPipe(path, argv, envp, input, len, saved_mask);
  // A SIGPIPE raised meanwhile is taken off this thread before the mask is restored.
  struct timespec none {};
  while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  return pid;
}

bool WaitProcessBounded(int pid, uint32_t timeout_ms) {
  if (pid <= 0) return false;
  constexpr uint32_t kStepMs = 20;
  for (uint32_t waited = 0;; waited += kStepMs) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (waited >= timeout_ms) return false;
    struct timespec step {
      0, static_cast<long>(kStepMs) * 1000000L
    };
    ::nanosleep(&step, nullptr);
  }
}

void WriteStandardError(const char* text) {
  if (text == nullptr) return;
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  // Only this thread is left to run the signal: its own mask is the one that counts.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
  ::_exit(128 + sig);
}

bool ReadStandardInput(std::string& out, size_t max_bytes) {
  out.clear();
  char buf[4096];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
  }
  return true;
}

char** ProcessEnvironment() { return environ; }

int CurrentProcessIdSignalSafe() { return static_cast<int>(::getpid()); }

bool IsRunningAs(const char* name) {
  const char* own = program_invocation_short_name;
  if (own == nullptr || name == nullptr) return false;
  const size_t n = std::strlen(name);
  return std::strncmp(own, name, n) == 0 && (own[n] == '\0' || std::strcmp(own + n, ".exe") == 0);
}

namespace {
int g_reserve[kCrashDescriptorReserve];
std::atomic<int> g_reserve_held{0};
}  // namespace

void ReserveCrashDescriptors() {
  while (g_reserve_held.load() < kCrashDescriptorReserve) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    g_reserve[g_reserve_held.fetch_add(1)] = fd;
  }
}

void ReleaseCrashDescriptors() {
  for (int held = g_reserve_held.exchange(0); held > 0; --held) ::close(g_reserve[held - 1]);
}

namespace {
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool WriteNewFileSignalSafe(const char* path, const char* data, size_t len) {
  const char* slash = std::strrchr(path, '/');
  char dir[4096];
  if (slash != nullptr && slash != path && static_cast<size_t>(slash - path) < sizeof(dir)) {
    std::memcpy(dir, path, static_cast<size_t>(slash - path));
    dir[slash - path] = '\0';
    ::mkdir(dir, 0700);  // an existing directory is fine
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, len);
  if (::close(fd) == 0 && written) return true;
  // A part of the text (a full disk) is worse than none: it is not left behind.
  ::unlink(path);
  return false;
}

bool AppendFileSignalSafe(const char* path, const char* data, size_t len) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, data, len);
  return ::close(fd) == 0 && written;
}

bool RunWithTimeLimit(void (*fn)(void*), void* arg, uint32_t timeout_ms) {
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGABRT;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer{};
  // Without a timer there is no bound: the call is not made.
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  sigset_t abort_signal;
  sigemptyset(&abort_signal);
  sigaddset(&abort_signal, SIGABRT);
  if (::timer_settime(timer, 0, &when, nullptr) != 0 ||
      ::pthread_sigmask(SIG_UNBLOCK, &abort_signal, nullptr) != 0) {
    ::timer_delete(timer);
    return false;
  }
  fn(arg);
  ::timer_delete(timer);
  return true;
}

}  // namespace zvt
