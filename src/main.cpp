// Orvane: the worker process of the host-security agent.
#include "command_line.h"
#include "config_service_impl.h"

int main(int argc, char** argv) {
  RegisterConfigService();
  return ParseCommandLine(argc, argv) ? 0 : 1;
}
