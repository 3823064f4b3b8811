// The probe's "masked_fault" operation, POSIX only: a fault on a thread that blocks every
// signal (README.md).
#ifndef ORVANE_PLUGINS_PROBE_PROBE_MASKED_FAULT_H_
#define ORVANE_PLUGINS_PROBE_PROBE_MASKED_FAULT_H_

namespace probe {

class ProbeOps;

// Adds "masked_fault" to `ops`.
void AddMaskedFaultOp(ProbeOps& ops);

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_MASKED_FAULT_H_
