// The probe's operations on the resource monitor service: load generators that pass the
// monitor's limits on purpose (CPU, memory, descriptors, a thread that stops beating), the
// limits themselves, the last measurements and the warning listener (README.md lists them).
#ifndef ORVANE_PLUGINS_PROBE_PROBE_MONITOR_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_MONITOR_OPS_H_

namespace probe {

class ProbeOps;

// Adds "burn_cpu", "alloc", "open_fds", "heartbeat", "heartbeat_stop", "set_limits",
// "monitor_info", "set_warning_listener" and (POSIX) "masked_fault", a fault on a thread that
// blocks every signal, to `ops`.
void AddMonitorOps(ProbeOps& ops);

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_MONITOR_OPS_H_
