// orvane-devagent: a development IPC server speaking the protocol of docs/ipc-protocol.md.
//
//   orvane-devagent [--name NAME] [--dir DIR]
//
// Events are JSON lines on standard output, commands JSON lines on standard input; see
// README.md in this folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "dev_agent.h"
#include "zvt/ipc_endpoint.h"

namespace {

// The first of the two names the host tries when it connects to the agent.
constexpr char kDefaultServerName[] = "Corvex-<Guid(3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513)>";

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: orvane-devagent [--name NAME] [--dir DIR]\n"
      "  --name NAME  server name to listen under (default \"%s\")\n"
      "  --dir DIR    socket directory (default $ORVANE_IPC_DIR, else %s)\n"
      "Events: JSON lines on stdout. Commands: JSON lines on stdin:\n"
      "  {\"cmd\":\"send\",\"client\":C,\"msg\":{...}}  {\"cmd\":\"drop\",\"client\":C}\n"
      "  {\"cmd\":\"stop\"}  {\"cmd\":\"start\"}  {\"cmd\":\"list\"}  {\"cmd\":\"quit\"}\n",
      kDefaultServerName, zvt::DefaultIpcDirectory().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = kDefaultServerName;
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if ((std::strcmp(arg, "--name") == 0 || std::strcmp(arg, "--dir") == 0) && i + 1 < argc) {
      (arg[2] == 'n' ? name : directory) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "orvane-devagent: unexpected argument \"%s\"\n", arg);
    PrintUsage(stderr);
    return 2;
  }
  if (directory.empty()) directory = zvt::ResolveIpcDirectory();
  orvane::devagent::DevAgent agent(directory, name, stdout, stderr);
  return agent.Run();
}
