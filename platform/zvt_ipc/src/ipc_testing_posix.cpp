/*
 * A test connection over a raw Unix socket. It connects straight to the socket path without trust
 * checks, writes with ipc_posix::WriteAll, and feeds received bytes to the frame decoder to return
 * whole frames. fd_ and decoder_ are the shared state. Close resets both, and Connect calls it
 * first.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ipc_socket_posix.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/ipc_testing.h"

namespace zvt {

IpcRawConnectionForTesting::~IpcRawConnectionForTesting() { Close(); }

bool IpcRawConnectionForTesting::Connect(const std::string& server_name) {
  Close();
  sockaddr_un address;
  socklen_t length = 0;
  // A path that does not fit sun_path fails before any socket is created.
  if (!ipc_posix::MakeSocketAddress(IpcSocketPath(ResolveIpcDirectory(), server_name), &address,
                                    &length)) {
    return false;
  }
  // The socket stays blocking; ReadSome bounds each wait with poll.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Close returns fd_ to -1, so later calls see no connection.
    Close();
    return false;
  }
  return true;
}

bool IpcRawConnectionForTesting::Write(const std::string& bytes) {
  return Write(bytes.data(), bytes.size());
}

bool IpcRawConnectionForTesting::Write(const char* data, size_t size) {
  int error = 0;
  return fd_ >= 0 && ipc_posix::WriteAll(fd_, data, size, &error) == ipc_posix::WriteResult::kOk;
}

long IpcRawConnectionForTesting::ReadSome(int timeout_ms, char* buffer, size_t size) {
  // poll comes first, so a timeout returns -1 instead of blocking in recv; timeout_ms -1 waits
  // without limit. After EINTR the full timeout starts again.
  pollfd entry{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  ssize_t received = 0;
  do {
    received = recv(fd_, buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  // ECONNRESET counts as closed (0) like an orderly end, which WaitForClose reports as true.
  return received < 0 ? (errno == ECONNRESET ? 0 : -1) : static_cast<long>(received);
}

bool IpcRawConnectionForTesting::ReadFrame(int timeout_ms, IpcFrameKind* kind,
                                           std::string* payload) {
  if (fd_ < 0) return false;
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
    // A timeout, end of stream or error ends with false; a partial frame stays in the decoder.
    if (received <= 0) return false;
    decoder_.Append(buffer, static_cast<size_t>(received));
  }
}

bool IpcRawConnectionForTesting::WaitForClose(int timeout_ms) {
  if (fd_ < 0) return false;
  char buffer[64 * 1024];
  for (;;) {
    const long received = ReadSome(timeout_ms, buffer, sizeof(buffer));
    if (received == 0) return true;
    if (received < 0) return false;
  }
}

void IpcRawConnectionForTesting::Close() {
  // The guard avoids close(-1) when nothing is connected.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  decoder_ = IpcFrameDecoder();
}

}  // namespace zvt
