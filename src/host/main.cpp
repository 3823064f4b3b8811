// Orvane: the worker process of the host-security agent.
#include "main_worker.h"
#include "zvt/process_host.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked termination signals
  // and only the signal thread receives them.
  zvt::InstallTerminationSignals();
  MainWorker worker;
  return worker.Run(argc, argv);
}
