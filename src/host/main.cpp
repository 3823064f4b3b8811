// Orvane: the worker process of the host-security agent.
#include "main_worker.h"
#include "zvt/process_host.h"

int main(int argc, char** argv) {
  // First, so that an operator's stop runs the orderly end from the very start.
  zvt::InstallTerminationSignals();
  MainWorker worker;
  return worker.Run(argc, argv);
}
