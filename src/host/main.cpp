// Orvane: the worker process of the host-security agent.
#include "crash_reporter.h"
#include "main_worker.h"
#include "zvt/process_host.h"

int main(int argc, char** argv) {
  // Started by the crash handler of a crashed Orvane to report for it: nothing else runs.
  if (orvane::IsCrashReporterInvocation(argc, argv)) return orvane::RunCrashReporter();
  // First, so that an operator's stop runs the orderly end from the very start.
  zvt::InstallTerminationSignals();
  MainWorker worker;
  return worker.Run(argc, argv);
}
