// The probe's crash operation ("crash", README.md) and the crash it can be told to make while
// it loads (CrashAtLoadIfAsked), which is how a fault on the host's main thread is shown.
#ifndef ORVANE_PLUGINS_PROBE_PROBE_CRASH_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_CRASH_OPS_H_

namespace probe {

class ProbeOps;

// Adds "crash" to `ops`.
void AddCrashOps(ProbeOps& ops);

// Faults at once, on the calling thread (InitCorvexModule runs on the host's main thread),
// when the environment variable ORVANE_PROBE_CRASH_AT_LOAD names a kind of fault (segv,
// abort, fpe, stack_overflow, heap_corrupt). Returns when it is not set.
void CrashAtLoadIfAsked();

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_CRASH_OPS_H_
