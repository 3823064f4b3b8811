// Whether the process is on its way down after a fatal fault. The crash path sets the flag
// before it reports, so that other parts of the process (the resource monitor above all) do
// not end the process for the time and memory the report and the dump take.
#ifndef ZVT_CRASH_STATE_H_
#define ZVT_CRASH_STATE_H_

namespace zvt {

// Async-signal-safe; called by the crash path only.
void MarkCrashInProgress();
// True once MarkCrashInProgress has been called. Any thread.
bool IsCrashInProgress();

}  // namespace zvt

#endif  // ZVT_CRASH_STATE_H_
