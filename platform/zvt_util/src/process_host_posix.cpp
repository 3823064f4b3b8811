#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "util_os.h"
#include "zvt/process_host.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

// The status a termination signal ends the process with (SetTerminationSignalExitCode).
std::atomic<int> g_signal_exit_code{0};

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler wakes the signal thread through, and the process that
// installed the handler. Written once before the handler is installed, read only by it.
volatile sig_atomic_t g_wake_fd = -1;
volatile sig_atomic_t g_owner_pid = 0;

// Async-signal-safe: one write() of the signal number into the pipe. A process forked from
// ours inherits this handler (and the pipe) until it execs; there the signal must not end us,
// so a forked child takes the default action instead, as it would without us.
void OnTerminationSignal(int signal_number) {
  const int saved_errno = errno;
  if (static_cast<pid_t>(g_owner_pid) != ::getpid()) {
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);  // delivered once the handler returns (the signal is masked now)
    errno = saved_errno;
    return;
  }
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe already holds a wake-up; nothing more to do then.
  ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

}  // namespace

void SetTerminationSignalExitCode(int code) { g_signal_exit_code.store(code); }

bool InstallTerminationSignals() {
  if (g_wake_fd >= 0) return true;  // installed already
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The handler must never block, whatever the signal thread is doing.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const int read_fd = fds[0];
  try {
    std::thread([read_fd] {
      CThreadUtil::SetThreadName("signals");
      unsigned char signal_number = 0;
      for (;;) {
        const ssize_t got = ::read(read_fd, &signal_number, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        return;  // the pipe is gone: no signal can arrive through it any more
      }
      CToolUtil::Terminate(g_signal_exit_code.load());
    }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_owner_pid = ::getpid();
  g_wake_fd = fds[1];

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &OnTerminationSignal;
  // The other termination signals wait while one is handled; system calls interrupted by the
  // signal resume, so no thread of the host or of a plugin sees a stray EINTR.
  sigemptyset(&action.sa_mask);
  for (int signal_number : kTerminationSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal_number : kTerminationSignals) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return false;
    sigaddset(&unblock, signal_number);
  }
  // A launcher may have started us with these signals blocked; they must reach the handler.
  // Nothing is blocked here, so threads and the processes they start inherit a clean mask.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return true;
}

bool EnableProcessDebugPrivilege() { return false; }

void* FindLoadedModuleHandle(const std::string& file_name) {
  struct Search {
    const std::string* name;
    std::string found_path;
  } search{&file_name, {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* path = info->dlpi_name;
        if (path == nullptr || *path == '\0') return 0;
        const char* slash = std::strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        if (*s->name == base) {
          s->found_path = path;
          return 1;
        }
        return 0;
      },
      &search);
  if (search.found_path.empty()) return nullptr;
  // RTLD_NOLOAD: a handle to the module that is loaded already, never a new load.
  return dlopen(search.found_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void* FindModuleSymbol(void* module, const char* symbol) {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return dlsym(module, symbol);
}

uint64_t ArgumentLimitBytes() {
  const long limit = ::sysconf(_SC_ARG_MAX);
  // POSIX guarantees at least 4096 bytes; an unknown limit is taken as that.
  return limit > 0 ? static_cast<uint64_t>(limit) : 4096;
}

const char* NullDevicePath() { return "/dev/null"; }

bool ReadOwnedCommandFile(const std::string& path, uint64_t max_bytes, std::string& out) {
  out.clear();
  switch (os::ReadRegularFile(path, max_bytes, &out, /*trusted_owner_only=*/true)) {
    case os::RegularRead::kOk:
      return true;
    case os::RegularRead::kMissing:
      errno = ENOENT;
      return false;
    case os::RegularRead::kNotRegular:
      errno = ELOOP;
      return false;
    case os::RegularRead::kUntrustedOwner:
      errno = EPERM;
      return false;
    case os::RegularRead::kTooLarge:
      errno = E2BIG;
      return false;
    case os::RegularRead::kFailed:
      break;  // errno is the open's or the read's
  }
  return false;
}

}  // namespace zvt
