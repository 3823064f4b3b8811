// The OS side of the local IPC transport. The client library, the server and the test
// connection (ipc_client.cpp, ipc_server.cpp, ipc_testing.cpp) keep the framing, the threads,
// the queues and the callbacks; everything that touches the OS is behind the classes below,
// implemented once per system: ipc_transport_posix.cpp (Unix domain stream sockets) and
// ipc_transport_win32.cpp (named pipes). Both carry the same byte stream.
#ifndef ZVT_IPC_TRANSPORT_H_
#define ZVT_IPC_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zvt/ipc_frame.h"

namespace zvt {
namespace ipc_transport {

enum class IoResult {
  kOk,          // bytes moved (or connection accepted)
  kWouldBlock,  // nothing now: no bytes, no client, a timeout passed
  kClosed,      // the peer ended the stream (or the stream was shut down here)
  kReset,       // the peer reset the connection
  kFailed,      // any other error; `error` says which
};

// A client's connection to a server, used blocking. One thread reads; writes are serialised
// by the caller; Shutdown may come from any thread, at any time. The destructor closes it.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Waits up to timeout_ms (-1: without limit) for bytes. kOk with *received > 0, kClosed at
  // the end of the stream or after Shutdown, kWouldBlock when the time passed.
  virtual IoResult Read(char* buffer, size_t size, int timeout_ms, size_t* received,
                        std::string* error) = 0;
  // Writes header and payload as one frame. kWouldBlock when the send timeout given to
  // ConnectClient passed inside the frame; after any failure the stream may hold a partial
  // frame and has to be closed.
  virtual IoResult WriteFrame(IpcFrameKind kind, const char* payload, size_t size,
                              std::string* error) = 0;
  // Writes the bytes completely (no send timeout applies).
  virtual IoResult WriteAll(const char* data, size_t size, std::string* error) = 0;
  // Ends a blocked Read or write at once; every later Read or write fails. The peer sees the
  // end of the stream no later than the destructor.
  virtual void Shutdown() = 0;
};

// Why ConnectClient failed; each maps to one IpcStatus of the client library.
enum class ConnectFailure { kNone, kInvalidName, kNotTrusted, kFailed };

// Connects to the server listening under `server_name` in `directory` (see ipc_endpoint.h).
// With check_trust, the endpoint and the server process must belong to this user or to the
// system's administrators (root on POSIX); without it nothing is checked (test connections).
// send_timeout_ms > 0 bounds every WriteFrame. On failure returns null, sets `failure` and a
// log line in `why` that names the server.
std::unique_ptr<ClientStream> ConnectClient(const std::string& directory,
                                            const std::string& server_name, bool check_trust,
                                            int send_timeout_ms, ConnectFailure* failure,
                                            std::string* why);

// One accepted client of a server, used without blocking on the server's thread only. The
// destructor closes it; bytes written and already taken by the OS still reach the client.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // kOk with *received > 0, kWouldBlock when nothing is buffered, kClosed at the end.
  virtual IoResult Read(char* buffer, size_t size, size_t* received, std::string* error) = 0;
  // Hands up to `size` bytes to the OS: kOk with *written > 0, or kWouldBlock when it takes
  // none now.
  virtual IoResult Write(const char* data, size_t size, size_t* written, std::string* error) = 0;
  // True when the client process runs as this user or as an administrator (root on POSIX);
  // otherwise `why` says who it is.
  virtual bool PeerTrusted(std::string* why) = 0;
  // Makes the client's further writes fail while what it wrote before stays readable here
  // (POSIX: shutdown(SHUT_RD), the client's next write fails with EPIPE; Read then ends with
  // kClosed once the buffered bytes are taken). False when the transport cannot do that
  // (a named pipe has no half-close): the client's writes keep succeeding until the close.
  virtual bool StopPeerWrites() = 0;
};

// The listening end and the server's wait for events. Single-threaded, except Wake.
class ServerEndpoint {
 public:
  virtual ~ServerEndpoint() = default;
  // Starts listening under `server_name` in `directory`. False with `error` when the name is
  // refused, the place is not trusted or another server listens there. `endpoint` receives
  // the socket path or pipe name.
  virtual bool Listen(const std::string& directory, const std::string& server_name,
                      std::string* endpoint, std::string* error) = 0;
  // Stops listening (connections already accepted stay open).
  virtual void StopListening() = 0;
  virtual bool listening() const = 0;
  // Takes one waiting client: kOk with *connection set, kWouldBlock when none is waiting,
  // kFailed with `error` when accepting failed (the caller pauses before it tries again).
  virtual IoResult Accept(std::unique_ptr<ServerConnection>* connection, std::string* error) = 0;

  struct Watch {
    ServerConnection* connection = nullptr;
    bool want_write = false;  // output is queued for it
    bool readable = false;    // set by Wait: Read (or the end of the stream) is due
    bool writable = false;    // set by Wait: Write may take more now
  };
  // Waits up to timeout_ms (-1: without limit) for one of: a client to accept (when
  // watch_listener), standard input (when watch_input), a watched connection, Wake. Fills
  // the flags; false only when waiting itself failed.
  virtual bool Wait(bool watch_listener, bool watch_input, std::vector<Watch>* watches,
                    int timeout_ms, bool* acceptable, bool* input_ready) = 0;
  // Ends a waiting Wait soon. Any thread.
  virtual void Wake() = 0;
  // Reads standard input after Wait reported it: kOk with bytes, kWouldBlock when nothing is
  // there after all, kClosed at its end or on an error.
  virtual IoResult ReadInput(char* buffer, size_t size, size_t* received) = 0;
};

std::unique_ptr<ServerEndpoint> CreateServerEndpoint();

// Returns freed heap memory to the system where the C library keeps it otherwise.
void ReleaseFreeHeapMemory();

// Names the receive thread for debuggers and process listings.
void NameReceiveThread();

}  // namespace ipc_transport
}  // namespace zvt

#endif  // ZVT_IPC_TRANSPORT_H_
