// IpcServer: the server side of the local IPC transport, for the development agent and the
// tests. It listens under one server name, accepts any number of clients, and reports what
// they send to an IpcServerHandler; it can send data frames to a client and drop it.
//
//   class Printer : public zvt::IpcServerHandler { ... };
//   Printer printer;
//   zvt::IpcServer server(&printer);
//   std::string error;
//   if (!server.Listen(zvt::ResolveIpcDirectory(), "name", &error)) ...
//   while (running) server.PollOnce(-1);
//
// Single-threaded: one thread calls every method (the handler runs on it, inside PollOnce,
// and may call back into the server, even Drop or Close). Wake() is the one exception and
// may be called from any thread to end a PollOnce that is waiting.
//
// Checks it makes: the socket directory is created with mode 0700 when missing and refused
// when it is not trusted (see IsDirectoryTrusted in the protocol document); each client's
// uid must be ours or root; the first frame must be a hello with a valid name; no frame may
// exceed kIpcMaxPayloadSize; clients may send only data and registration frames after it.
// A violation closes that one connection.
#ifndef ZVT_IPC_SERVER_H_
#define ZVT_IPC_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zvt/ipc_frame.h"

namespace zvt {

// Identifies one accepted connection; ids start at 1 and are never reused by one server.
using IpcConnectionId = uint64_t;

// Receives the server's events, on the thread that runs IpcServer::PollOnce.
class IpcServerHandler {
 public:
  virtual ~IpcServerHandler() = default;
  // The connection's hello arrived with its client name.
  virtual void OnHello(IpcConnectionId id, const std::string& client_name) = 0;
  // A data or registration frame of a connection that has said hello. The payload is valid
  // only during the call.
  virtual void OnFrame(IpcConnectionId id, IpcFrameKind kind, std::string_view payload) = 0;
  // The connection is closed, whatever the cause (peer gone, violation, Drop, Close); called
  // exactly once per accepted connection. client_name is "" when no hello was received.
  virtual void OnDisconnect(IpcConnectionId id, const std::string& client_name,
                            const std::string& reason) = 0;
  // Bytes read from standard input, after WatchStandardInput.
  virtual void OnInput(const char* /*data*/, size_t /*size*/) {}
  // Standard input reached its end (or failed); it is not watched any more.
  virtual void OnInputClosed() {}
  // accept() failed (for instance EMFILE: out of descriptors); `error` says why. The server
  // leaves waiting connections alone for `pause_ms` before it tries again.
  virtual void OnAcceptFailed(const std::string& /*error*/, int /*pause_ms*/) {}
};

// Settings of an IpcServer; the defaults are the real values.
struct IpcServerOptions {
  // After a failed accept() the server stops looking at the listening socket for a pause
  // that starts here, doubles on every further failure in a row up to
  // longest_accept_pause_ms, and starts over after a successful accept. A failure that
  // persists (descriptors exhausted) thus costs a few tries a second instead of a busy loop.
  int first_accept_pause_ms = 10;
  int longest_accept_pause_ms = 1000;
};

class IpcServer {
 public:
  // The handler is not owned and must outlive the server.
  explicit IpcServer(IpcServerHandler* handler, const IpcServerOptions& options = {});
  // Closes every connection and removes the socket file, without calling the handler (call
  // Close first to have OnDisconnect reported).
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Starts listening under `server_name` in `directory`. Fails (false, `error` set) when the
  // name is invalid, the directory cannot be made or is not trusted, the path does not fit a
  // socket address, a non-socket file is in the way, or another server is listening there. A
  // stale socket file left by a dead server is replaced.
  bool Listen(const std::string& directory, const std::string& server_name, std::string* error);
  // Stops listening, drops every connection and removes the socket file. Listen may follow.
  void Close();
  bool listening() const;
  // The socket's path while listening, else "".
  const std::string& socket_path() const;

  // Queues one data frame to a connection and writes what the socket takes now; the rest
  // goes out from PollOnce. False when there is no such connection or the payload is too
  // large. A client that leaves more than 64 MiB unread is dropped.
  bool Send(IpcConnectionId id, const char* data, size_t size);
  // Writes what is queued for the connection as far as the socket takes it without
  // waiting, then closes it.
  void Drop(IpcConnectionId id, const std::string& reason);
  // Drops the connection without losing a frame the client's write put through: first the
  // client's further writes are made to fail (POSIX: shutdown(SHUT_RD), so its next write
  // gets EPIPE), then every complete frame still buffered is handed to the handler, then the
  // connection is dropped as by Drop. A client thus learns of every frame that did not arrive
  // from a failed write. A named pipe (Windows) cannot refuse further writes: there the frames
  // the pipe holds when the drain finds it empty are delivered, and frames written after that
  // are lost although the client's write succeeded.
  void DrainAndDrop(IpcConnectionId id, const std::string& reason);
  // Ids of the open connections, ascending.
  std::vector<IpcConnectionId> connections() const;

  // Reports standard input through OnInput/OnInputClosed from PollOnce.
  void WatchStandardInput();

  // Waits up to timeout_ms (-1: without limit) for something to do, then does it: accepts,
  // reads, writes, reads standard input. False only when waiting itself failed.
  bool PollOnce(int timeout_ms);
  // Makes a waiting PollOnce return soon. Any thread.
  void Wake();

  // Queues arbitrary bytes to a connection (for tests that need a malformed stream).
  bool SendRawForTesting(IpcConnectionId id, const std::string& bytes);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvt

#endif  // ZVT_IPC_SERVER_H_
