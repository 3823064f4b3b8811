// Keeps every thread of the program reportable when it faults, also the threads that plugins
// and libraries start:
// - an alternate signal stack: the program defines pthread_create itself (exported, so that
//   loaded modules bind to it too) and starts each thread through a trampoline that sets the
//   stack up before the thread's own function runs;
// - the synchronous fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL) never blocked: the
//   program defines pthread_sigmask, sigprocmask and sigaction too (exported likewise) and
//   takes those four out of every mask that would block them. A fault on a thread that blocks
//   its fault signal is not delivered to the crash handler: the kernel ends the process by the
//   default action, with nothing reported. The main thread's mask, inherited from whoever
//   started the program, and the mask a thread is started with (pthread_attr_setsigmask_np)
//   are cleared of them too.
// The real functions are the next definitions in the lookup order (the C library's, or a
// sanitizer runtime's in front of it). What stays out of reach: docs/crash.md.
//
// Linked into the program only, never into a library: see the CMake target zvt_thread_hook.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "zvt/fatal_signals.h"

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using MaskFunction = int (*)(int, const sigset_t*, sigset_t*);
using ActionFunction = int (*)(int, const struct sigaction*, struct sigaction*);

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct ThreadStart {
  void* (*function)(void*);
  void* argument;
};

// The real functions, looked up once. The constructor below fills them before the program's
// own static objects are built, so that no lookup (which may allocate) happens later inside a
// signal handler; the first call fills them when it comes earlier still.
template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

CreateFunction RealCreate() {
  static const CreateFunction real = Real<CreateFunction>("pthread_create");
  return real;
}

MaskFunction RealThreadMask() {
  static const MaskFunction real = Real<MaskFunction>("pthread_sigmask");
  return real;
}

MaskFunction RealProcessMask() {
  static const MaskFunction real = Real<MaskFunction>("sigprocmask");
  return real;
}

ActionFunction RealAction() {
  static const ActionFunction real = Real<ActionFunction>("sigaction");
  return real;
}

void RemoveFaultSignals(sigset_t* set) {
  for (int sig : kFaultSignals) sigdelset(set, sig);
}

// Unblocks the fault signals on the calling thread.
void UnblockFaultSignals() {
  MaskFunction real = RealThreadMask();
  if (real == nullptr) return;
  sigset_t faults;
  sigemptyset(&faults);
  for (int sig : kFaultSignals) sigaddset(&faults, sig);
  real(SIG_UNBLOCK, &faults, nullptr);
}

// The mask `set` would put in force with the fault signals taken out of what it blocks; `set`
// itself when it blocks nothing (null, or unblocking). `scratch` holds the copy.
const sigset_t* WithoutFaultSignals(int how, const sigset_t* set, sigset_t& scratch) {
  if (set == nullptr || how == SIG_UNBLOCK) return set;
  scratch = *set;
  RemoveFaultSignals(&scratch);
  return &scratch;
}

__attribute__((constructor(101))) void ResolveAndUnblock() {
  RealCreate();
  RealProcessMask();
  RealAction();
  UnblockFaultSignals();
}

void* Trampoline(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  zvt::EnsureAltSignalStack();
  UnblockFaultSignals();
  return start.function(start.argument);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*function)(void*), void* argument) {
  CreateFunction real = RealCreate();
  if (real == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{function, argument};
  // Without memory for the trampoline the thread still starts, only without its stack.
  if (start == nullptr) return real(thread, attr, function, argument);
  int rc = real(thread, attr, &Trampoline, start);
  if (rc != 0) delete start;
  return rc;
}

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  MaskFunction real = RealThreadMask();
  if (real == nullptr) return ENOSYS;
  sigset_t scratch;
  return real(how, WithoutFaultSignals(how, set, scratch), old);
}

extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  MaskFunction real = RealProcessMask();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  sigset_t scratch;
  return real(how, WithoutFaultSignals(how, set, scratch), old);
}

// A handler's own mask is in force while it runs: a fault inside the handler must still reach
// the crash handler.
extern "C" int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  ActionFunction real = RealAction();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (action == nullptr) return real(sig, action, old);
  struct sigaction allowed = *action;
  RemoveFaultSignals(&allowed.sa_mask);
  return real(sig, &allowed, old);
}
