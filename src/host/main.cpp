// Orvane: the worker process of the host-security agent.
#include <cstdio>
#include <string>

#include "crash_reporter.h"
#include "main_worker.h"
#include "zvt/env_util.h"
#include "zvt/process_host.h"

int main(int argc, char** argv) {
  // A set-uid or set-gid install would run root's code on whoever starts it, with their
  // environment and arguments: refused before anything else, the crash reporter included.
  std::string why;
  if (!zvt::CEnvUtil::CheckSameRealAndEffectiveIds(&why)) {
    std::fprintf(stderr, "Orvane refuses to start: %s (a set-uid or set-gid install)\n",
                 why.c_str());
    return orvane::kFailedStartExitCode;
  }
  // Started by the crash handler of a crashed Orvane to report for it: nothing else runs.
  if (orvane::IsCrashReporterInvocation(argc, argv)) return orvane::RunCrashReporter();
  // First, so that an operator's stop runs the orderly end from the very start.
  zvt::InstallTerminationSignals();
  orvane::MainWorker worker;
  return worker.Run(argc, argv);
}
