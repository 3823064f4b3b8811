// IpcRawConnectionForTesting: a bare client connection that skips everything the client library
// does (no trust checks, no hello, no framing of its own), so tests can put malformed or
// hand-built streams on the wire and benchmarks can measure the bare transport cost.
// One thread at a time; closed by its destructor.
#ifndef ZVT_IPC_TESTING_H_
#define ZVT_IPC_TESTING_H_

#include <cstddef>
#include <memory>
#include <string>

#include "zvt/ipc_frame.h"

namespace zvt {

namespace ipc_transport {
class ClientStream;
}  // namespace ipc_transport

class IpcRawConnectionForTesting {
 public:
  IpcRawConnectionForTesting();
  ~IpcRawConnectionForTesting();
  IpcRawConnectionForTesting(const IpcRawConnectionForTesting&) = delete;
  IpcRawConnectionForTesting& operator=(const IpcRawConnectionForTesting&) = delete;

  // Connects to the server listening under `server_name` in ResolveIpcDirectory().
  bool Connect(const std::string& server_name);
  // Writes the bytes completely (blocking).
  bool Write(const std::string& bytes);
  bool Write(const char* data, size_t size);
  // Reads until the next complete frame; false when the peer closed, the stream broke the
  // framing rules, or nothing arrived within timeout_ms.
  bool ReadFrame(int timeout_ms, IpcFrameKind* kind, std::string* payload);
  // Waits until the peer closes the connection, discarding what arrives. False on timeout.
  bool WaitForClose(int timeout_ms);
  void Close();

 private:
  // Waits until readable and reads once; 0 on end of stream, -1 on timeout or error.
  long ReadSome(int timeout_ms, char* buffer, size_t size);

  std::unique_ptr<ipc_transport::ClientStream> stream_;
  IpcFrameDecoder decoder_;
};

}  // namespace zvt

#endif  // ZVT_IPC_TESTING_H_
