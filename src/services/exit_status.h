// The exit statuses of the worker process, so that whoever started it (the agent, a service
// manager) can tell how it ended. docs/operating.md has the table. A crash is not here: it ends
// the process by the fault's own signal (Windows: the exception code).
#ifndef ORVANE_SRC_SERVICES_EXIT_STATUS_H_
#define ORVANE_SRC_SERVICES_EXIT_STATUS_H_

namespace orvane {

// An orderly end: SIGTERM, SIGINT or SIGHUP while running, the end of check mode.
inline constexpr int kOrderlyExitCode = 0;
// A start that failed or was refused, also when a termination signal stops its pause.
inline constexpr int kFailedStartExitCode = 1;
// The usage text: no arguments, an unknown option or a missing value.
inline constexpr int kUsageExitCode = 2;
// The resource monitor ended the process after a kill report (docs/monitor.md), also when a
// termination signal comes during the report or the pause after it.
inline constexpr int kResourceKillExitCode = 3;
// The IPC service gave up after its reconnect attempts.
inline constexpr int kIpcGaveUpExitCode = 4;

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_EXIT_STATUS_H_
