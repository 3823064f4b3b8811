// The bare test connection: the transport's client stream without the trust checks, the hello
// or the library's threads.
#include "zvt/ipc_testing.h"

#include "ipc_transport.h"
#include "zvt/ipc_endpoint.h"

namespace zvt {

using ipc_transport::IoResult;

IpcRawConnectionForTesting::IpcRawConnectionForTesting() = default;
IpcRawConnectionForTesting::~IpcRawConnectionForTesting() { Close(); }

// Uses ConnectClient with check_trust false and no send timeout. No directory, socket file or peer
// check runs, and the failure details are dropped. Close first discards any earlier stream and
// buffered decoder bytes.
bool IpcRawConnectionForTesting::Connect(const std::string& server_name) {
  Close();
  ipc_transport::ConnectFailure failure = ipc_transport::ConnectFailure::kNone;
  std::string why;
  stream_ =
      ipc_transport::ConnectClient(ResolveIpcDirectory(), server_name, false, 0, &failure, &why);
  return stream_ != nullptr;
}

bool IpcRawConnectionForTesting::Write(const std::string& bytes) {
  return Write(bytes.data(), bytes.size());
}

bool IpcRawConnectionForTesting::Write(const char* data, size_t size) {
  std::string error;
  // Returns false when no stream is connected; the error text is dropped.
  return stream_ != nullptr && stream_->WriteAll(data, size, &error) == IoResult::kOk;
}

// Maps results to a socket-like convention: a byte count, 0 for end of stream or reset, or -1 for
// a timeout or other error. A stream must be connected.
long IpcRawConnectionForTesting::ReadSome(int timeout_ms, char* buffer, size_t size) {
  size_t received = 0;
  std::string error;
  switch (stream_->Read(buffer, size, timeout_ms, &received, &error)) {
    case IoResult::kOk:
      return static_cast<long>(received);
    case IoResult::kClosed:
    case IoResult::kReset:
      return 0;
    default:
      return -1;
  }
}

// Frames already buffered are returned before any read, one per call. A decoder result other than
// kFrame or kNeedMore ends with false, as do a timeout, a close or an error.
bool IpcRawConnectionForTesting::ReadFrame(int timeout_ms, IpcFrameKind* kind,
                                           std::string* payload) {
  if (stream_ == nullptr) return false;
  char buffer[64 * 1024];
  for (;;) {
    IpcFrameView frame;
    const IpcDecodeResult result = decoder_.Next(&frame);
    if (result == IpcDecodeResult::kFrame) {
      *kind = frame.kind;
      payload->assign(frame.payload.data(), frame.payload.size());
      return true;
    }
    if (result != IpcDecodeResult::kNeedMore) return false;
    const long received = ReadSome(timeout_ms, buffer, sizeof(buffer));
    if (received <= 0) return false;
    decoder_.Append(buffer, static_cast<size_t>(received));
  }
}

// Discards incoming bytes until end of stream (true) or a timeout or error (false). The timeout
// applies to each read, so a peer that keeps sending prolongs the wait.
bool IpcRawConnectionForTesting::WaitForClose(int timeout_ms) {
  if (stream_ == nullptr) return false;
  char buffer[64 * 1024];
  for (;;) {
    const long received = ReadSome(timeout_ms, buffer, sizeof(buffer));
    if (received == 0) return true;
    if (received < 0) return false;
  }
}

// Resetting the decoder drops a partly received frame, so the next connection starts at a frame
// boundary.
void IpcRawConnectionForTesting::Close() {
  stream_.reset();
  decoder_ = IpcFrameDecoder();
}

}  // namespace zvt
