// DevAgent: the development agent's event loop. It serves the IPC protocol through
// zvt::IpcServer, prints every event as one JSON line on standard output and takes JSON
// commands from standard input (see README.md beside this file).
//
// Single-threaded: Run() polls the server socket, the clients and standard input on the
// calling thread and returns when asked to quit or when standard input ends.
#ifndef ORVANE_TOOLS_DEVAGENT_DEV_AGENT_H_
#define ORVANE_TOOLS_DEVAGENT_DEV_AGENT_H_

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "zvt/ipc_server.h"

namespace orvane {
namespace devagent {

class DevAgent : public zvt::IpcServerHandler {
 public:
  // Events go to `events` (flushed after every line), diagnostics to `diagnostics`.
  DevAgent(std::string directory, std::string server_name, FILE* events, FILE* diagnostics);
  ~DevAgent() override;

  // 0 after a quit command or the end of standard input; 1 when the first Listen failed.
  int Run();

  // Handles one command line (exposed for the event loop's input splitting).
  void HandleCommandLine(std::string_view line);

  // zvt::IpcServerHandler
  void OnHello(zvt::IpcConnectionId id, const std::string& client_name) override;
  void OnFrame(zvt::IpcConnectionId id, zvt::IpcFrameKind kind, std::string_view payload) override;
  void OnDisconnect(zvt::IpcConnectionId id, const std::string& client_name,
                    const std::string& reason) override;
  void OnInput(const char* data, size_t size) override;
  void OnInputClosed() override;
  void OnAcceptFailed(const std::string& error, int pause_ms) override;

 private:
  bool StartListening();
  void EmitLine(const std::string& json);
  void EmitError(const std::string& message);

  // Constant after construction
  const std::string directory_;
  const std::string server_name_;
  FILE* const events_;
  FILE* const diagnostics_;

  zvt::IpcServer server_;
  std::map<zvt::IpcConnectionId, std::string> client_names_;  // connections past their hello
  std::string pending_input_;  // standard input not yet ended by a newline
  bool skipping_long_line_ = false;
  bool quit_ = false;
};

}  // namespace devagent
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVAGENT_DEV_AGENT_H_
