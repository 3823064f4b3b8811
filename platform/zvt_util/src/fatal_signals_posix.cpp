#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // vfork: the child borrows this thread's stack and memory until execve, runs no atfork
  // handler and allocates nothing, which is what a crashed process can still afford.
  pid_t pid = ::vfork();
  if (pid == 0) {
    if (::dup2(fds[0], STDIN_FILENO) < 0) ::_exit(127);
    ::execve(path, argv, envp);
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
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

}  // namespace zvt
