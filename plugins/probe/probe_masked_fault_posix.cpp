// The "masked_fault" operation (POSIX only). Its point is to call the signal-mask functions
// directly, as a plugin author's code would: the host must keep the fault signals deliverable
// whatever such code does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "probe_args.h"
#include "probe_masked_fault.h"
#include "probe_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

// "masked_fault": a thread that blocks every signal, then writes through a null pointer.
// `how` says how the signals are blocked: "pthread_sigmask" or "sigprocmask" with a full set
// on the thread, "attr" by the mask the thread is started with (pthread_attr_setsigmask_np),
// "handler" by the full mask of a SIGUSR2 handler that faults inside. The reply comes first.
extern "C" __attribute__((noinline)) void probe_masked_fault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 42;
}

void OnMaskedSignal(int /*sig*/) { probe_masked_fault(); }

void* MaskedFaultThread(void* raw) {
  const auto* how = static_cast<const std::string*>(raw);
  sigset_t all;
  sigfillset(&all);
  if (*how == "pthread_sigmask") pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // The process-wide call on purpose: what a plugin written for single-threaded code would do.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (*how == "sigprocmask") sigprocmask(SIG_SETMASK, &all, nullptr);
  // Time for the reply to leave.
  ::usleep(300000);
  if (*how == "handler") {
    struct sigaction action {};
    action.sa_handler = &OnMaskedSignal;
    action.sa_mask = all;
    sigaction(SIGUSR2, &action, nullptr);
    pthread_kill(pthread_self(), SIGUSR2);
  }
  probe_masked_fault();
  return nullptr;
}

bool MaskedFaultOp(const OpContext& /*context*/, const Value& request, Results& results,
                   std::string& error) {
  std::string how;
  if (!StringArg(request, "how", how, error)) return false;
  static const std::string kinds[] = {"pthread_sigmask", "sigprocmask", "attr", "handler"};
  const std::string* kind = nullptr;
  for (const std::string& k : kinds) {
    if (k == how) kind = &k;
  }
  if (kind == nullptr) {
    error = "unknown how";
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (how == "attr") {
    sigset_t all;
    sigfillset(&all);
    pthread_attr_setsigmask_np(&attr, &all);
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &MaskedFaultThread, const_cast<std::string*>(kind));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = "no thread";
    return false;
  }
  pthread_detach(thread);
  results.Add("started", true);
  return true;
}

}  // namespace

void AddMaskedFaultOp(ProbeOps& ops) { ops.Add("masked_fault", MaskedFaultOp); }

}  // namespace probe
