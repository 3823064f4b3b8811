// IpcServer: per-connection decoders and output queues, the hello rule, the accept back-off
// and the handler calls, on the transport of ipc_transport.h (non-blocking Unix sockets
// driven by poll() on POSIX, overlapped named-pipe I/O on Windows).
#include "zvt/ipc_server.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ipc_transport.h"
#include "zvt/ipc_endpoint.h"

namespace zvt {

namespace {

using ipc_transport::IoResult;
using ipc_transport::ServerConnection;

constexpr size_t kReadChunkSize = size_t{64} * 1024;
// Reads per connection and poll round, so one busy client cannot starve the others.
constexpr int kMaxReadsPerRound = 16;
// Unread output beyond this means the client has stopped reading: it is dropped.
constexpr size_t kMaxQueuedOutput = size_t{64} * 1024 * 1024;

struct Connection {
  std::unique_ptr<ServerConnection> stream;
  bool said_hello = false;
  std::string client_name;
  IpcFrameDecoder decoder;
  std::string output;        // bytes queued for the client
  size_t output_offset = 0;  // first byte of `output` not yet written
};

}  // namespace

class IpcServer::Impl {
 public:
  Impl(IpcServerHandler* handler, const IpcServerOptions& options);
  ~Impl();

  bool Listen(const std::string& directory, const std::string& server_name, std::string* error);
  void Close();
  bool listening() const { return endpoint_->listening(); }
  const std::string& socket_path() const { return socket_path_; }
  bool Queue(IpcConnectionId id, std::string bytes);
  void Drop(IpcConnectionId id, const std::string& reason);
  void DrainAndDrop(IpcConnectionId id, const std::string& reason);
  std::vector<IpcConnectionId> connections() const;
  void WatchStandardInput() { watch_input_ = true; }
  bool PollOnce(int timeout_ms);
  void Wake();

 private:
  void AcceptAll();
  void ReadFrom(IpcConnectionId id);
  // Handles every complete frame buffered for the connection. False when the connection is
  // gone afterwards (a violation, or the handler dropped it).
  bool HandleFrames(IpcConnectionId id);
  // Writes queued output until the transport would block. False when the write failed and the
  // connection was dropped.
  bool Flush(IpcConnectionId id);
  void ReadStandardInput();
  Connection* Find(IpcConnectionId id);

  // Constant after construction
  IpcServerHandler* const handler_;
  const IpcServerOptions options_;
  const std::unique_ptr<ipc_transport::ServerEndpoint> endpoint_;

  std::string socket_path_;
  bool watch_input_ = false;
  bool destroying_ = false;
  IpcConnectionId next_id_ = 1;
  // The accept back-off: the current pause (0 = none) and when the next try is due.
  int accept_pause_ms_ = 0;
  std::chrono::steady_clock::time_point accept_retry_at_;
  std::map<IpcConnectionId, Connection> connections_;
};

IpcServer::Impl::Impl(IpcServerHandler* handler, const IpcServerOptions& options)
    : handler_(handler), options_(options), endpoint_(ipc_transport::CreateServerEndpoint()) {}

IpcServer::Impl::~Impl() {
  // The handler may be half destroyed by now (it often owns the server): no more calls.
  destroying_ = true;
  Close();
}

bool IpcServer::Impl::Listen(const std::string& directory, const std::string& server_name,
                             std::string* error) {
  if (listening()) {
    *error = "already listening on " + socket_path_;
    return false;
  }
  std::string endpoint;
  if (!endpoint_->Listen(directory, server_name, &endpoint, error)) return false;
  socket_path_ = endpoint;
  return true;
}

void IpcServer::Impl::Close() {
  if (listening()) {
    endpoint_->StopListening();
    accept_pause_ms_ = 0;
    socket_path_.clear();
  }
  while (!connections_.empty()) Drop(connections_.begin()->first, "server closed");
}

Connection* IpcServer::Impl::Find(IpcConnectionId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

std::vector<IpcConnectionId> IpcServer::Impl::connections() const {
  std::vector<IpcConnectionId> ids;
  ids.reserve(connections_.size());
  for (const auto& entry : connections_) ids.push_back(entry.first);
  return ids;
}

bool IpcServer::Impl::Queue(IpcConnectionId id, std::string bytes) {
  Connection* connection = Find(id);
  if (connection == nullptr) return false;
  if (connection->output.size() - connection->output_offset + bytes.size() > kMaxQueuedOutput) {
    Drop(id, "client does not read its messages (output queue full)");
    return false;
  }
  connection->output.append(bytes);
  return Flush(id);
}

bool IpcServer::Impl::Flush(IpcConnectionId id) {
  Connection* connection = Find(id);
  if (connection == nullptr) return false;
  while (connection->output_offset < connection->output.size()) {
    size_t written = 0;
    std::string error;
    const IoResult result = connection->stream->Write(
        connection->output.data() + connection->output_offset,
        connection->output.size() - connection->output_offset, &written, &error);
    if (result == IoResult::kWouldBlock) return true;
    if (result != IoResult::kOk) {
      Drop(id, "send failed: " + error);
      return false;
    }
    connection->output_offset += written;
  }
  connection->output.clear();
  connection->output_offset = 0;
  return true;
}

void IpcServer::Impl::Drop(IpcConnectionId id, const std::string& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection connection = std::move(it->second);
  connections_.erase(it);
  // Best effort: what the transport takes now still reaches the client.
  while (connection.output_offset < connection.output.size()) {
    size_t written = 0;
    std::string error;
    if (connection.stream->Write(connection.output.data() + connection.output_offset,
                                 connection.output.size() - connection.output_offset, &written,
                                 &error) != IoResult::kOk) {
      break;
    }
    connection.output_offset += written;
  }
  connection.stream.reset();
  if (!destroying_) handler_->OnDisconnect(id, connection.client_name, reason);
}

void IpcServer::Impl::DrainAndDrop(IpcConnectionId id, const std::string& reason) {
  Connection* connection = Find(id);
  if (connection == nullptr) return;
  connection->stream->StopPeerWrites();
  // With the client's writes stopped the buffered bytes are finite and Read ends with kClosed;
  // where they cannot be stopped the drain ends when nothing is buffered, and the bound keeps
  // a client that writes as fast as this reads from holding the server here.
  char buffer[kReadChunkSize];
  size_t drained = 0;
  while (drained <= kMaxQueuedOutput) {
    size_t received = 0;
    std::string error;
    if (connection->stream->Read(buffer, sizeof(buffer), &received, &error) != IoResult::kOk) {
      break;
    }
    drained += received;
    connection->decoder.Append(buffer, received);
    // The handler may drop the connection itself (or a violation does): nothing left to do.
    if (!HandleFrames(id)) return;
    connection = Find(id);
  }
  Drop(id, reason);
}

void IpcServer::Impl::AcceptAll() {
  while (listening()) {
    std::unique_ptr<ServerConnection> stream;
    std::string error;
    const IoResult result = endpoint_->Accept(&stream, &error);
    if (result == IoResult::kWouldBlock) return;  // nothing more to accept
    if (result != IoResult::kOk) {
      // The connection stays queued and the listener ready: trying again at once would spin.
      accept_pause_ms_ = accept_pause_ms_ == 0
                             ? options_.first_accept_pause_ms
                             : std::min(accept_pause_ms_ * 2, options_.longest_accept_pause_ms);
      accept_retry_at_ =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_pause_ms_);
      handler_->OnAcceptFailed("accept failed: " + error, accept_pause_ms_);
      return;
    }
    accept_pause_ms_ = 0;
    const IpcConnectionId id = next_id_++;
    Connection& connection = connections_[id];
    connection.stream = std::move(stream);
    std::string why;
    if (!connection.stream->PeerTrusted(&why)) Drop(id, why);
  }
}

void IpcServer::Impl::ReadFrom(IpcConnectionId id) {
  char buffer[kReadChunkSize];
  for (int round = 0; round < kMaxReadsPerRound; ++round) {
    Connection* connection = Find(id);
    if (connection == nullptr) return;
    size_t received = 0;
    std::string error;
    const IoResult result = connection->stream->Read(buffer, sizeof(buffer), &received, &error);
    if (result == IoResult::kWouldBlock) return;
    if (result == IoResult::kFailed || result == IoResult::kReset) {
      Drop(id, "receive failed: " + error);
      return;
    }
    if (result == IoResult::kClosed) {
      const size_t pending = connection->decoder.buffered();
      Drop(id, pending == 0 ? "client closed the connection"
                            : "client closed the connection inside a frame (" +
                                  std::to_string(pending) + " bytes pending)");
      return;
    }
    connection->decoder.Append(buffer, received);
    if (!HandleFrames(id)) return;
  }
}

bool IpcServer::Impl::HandleFrames(IpcConnectionId id) {
  for (;;) {
    Connection* connection = Find(id);
    if (connection == nullptr) return false;
    IpcFrameView frame;
    switch (connection->decoder.Next(&frame)) {
      case IpcDecodeResult::kNeedMore:
        return true;
      case IpcDecodeResult::kTooLarge:
        Drop(id, "frame of " + std::to_string(connection->decoder.PendingPayloadSize()) +
                     " bytes exceeds the limit of " + std::to_string(kIpcMaxPayloadSize));
        return false;
      case IpcDecodeResult::kBadKind:
        Drop(id, "unknown frame kind");
        return false;
      case IpcDecodeResult::kFrame:
        break;
    }
    if (frame.kind == IpcFrameKind::kHello) {
      if (connection->said_hello) {
        Drop(id, "second hello on one connection");
        return false;
      }
      const std::string name(frame.payload);
      if (name.empty() || name.size() > kIpcMaxClientNameSize ||
          name.find('\0') != std::string::npos) {
        Drop(id, "hello with an invalid client name");
        return false;
      }
      connection->said_hello = true;
      connection->client_name = name;
      handler_->OnHello(id, name);
      continue;
    }
    if (!connection->said_hello) {
      Drop(id, "first frame is not a hello");
      return false;
    }
    handler_->OnFrame(id, frame.kind, frame.payload);
  }
}

void IpcServer::Impl::ReadStandardInput() {
  char buffer[kReadChunkSize];
  size_t received = 0;
  const IoResult result = endpoint_->ReadInput(buffer, sizeof(buffer), &received);
  if (result == IoResult::kWouldBlock) return;
  if (result != IoResult::kOk) {
    watch_input_ = false;
    handler_->OnInputClosed();
    return;
  }
  handler_->OnInput(buffer, received);
}

bool IpcServer::Impl::PollOnce(int timeout_ms) {
  bool watch_listener = listening();
  if (watch_listener && accept_pause_ms_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now < accept_retry_at_) {
      // Pausing after a failed accept: the listener sits this round out, and the wait ends
      // when the pause does.
      watch_listener = false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(accept_retry_at_ - now);
      const int left_ms = static_cast<int>(left.count());
      if (timeout_ms < 0 || left_ms < timeout_ms) timeout_ms = left_ms;
    }
  }
  const bool watch_input = watch_input_;
  std::vector<ipc_transport::ServerEndpoint::Watch> watches;
  std::vector<IpcConnectionId> ids;  // ids[i] belongs to watches[i]
  watches.reserve(connections_.size());
  ids.reserve(connections_.size());
  for (const auto& entry : connections_) {
    ipc_transport::ServerEndpoint::Watch watch;
    watch.connection = entry.second.stream.get();
    watch.want_write = entry.second.output_offset < entry.second.output.size();
    watches.push_back(watch);
    ids.push_back(entry.first);
  }

  bool acceptable = false;
  bool input_ready = false;
  if (!endpoint_->Wait(watch_listener, watch_input, &watches, timeout_ms, &acceptable,
                       &input_ready)) {
    return false;
  }

  if (acceptable && listening()) AcceptAll();
  if (input_ready && watch_input_) ReadStandardInput();
  // The handler may have dropped or replaced connections meanwhile: every step looks the
  // connection up by id again.
  for (size_t i = 0; i < watches.size(); ++i) {
    const IpcConnectionId id = ids[i];
    if (watches[i].writable && !Flush(id)) continue;
    if (watches[i].readable) ReadFrom(id);
  }
  return true;
}

void IpcServer::Impl::Wake() { endpoint_->Wake(); }

IpcServer::IpcServer(IpcServerHandler* handler, const IpcServerOptions& options)
    : impl_(new Impl(handler, options)) {}
IpcServer::~IpcServer() = default;

bool IpcServer::Listen(const std::string& directory, const std::string& server_name,
                       std::string* error) {
  return impl_->Listen(directory, server_name, error);
}
void IpcServer::Close() { impl_->Close(); }
bool IpcServer::listening() const { return impl_->listening(); }
const std::string& IpcServer::socket_path() const { return impl_->socket_path(); }

bool IpcServer::Send(IpcConnectionId id, const char* data, size_t size) {
  if (size > kIpcMaxPayloadSize) return false;
  return impl_->Queue(id, EncodeIpcFrame(IpcFrameKind::kData, data, size));
}

bool IpcServer::SendRawForTesting(IpcConnectionId id, const std::string& bytes) {
  return impl_->Queue(id, bytes);
}

void IpcServer::Drop(IpcConnectionId id, const std::string& reason) { impl_->Drop(id, reason); }
void IpcServer::DrainAndDrop(IpcConnectionId id, const std::string& reason) {
  impl_->DrainAndDrop(id, reason);
}
std::vector<IpcConnectionId> IpcServer::connections() const { return impl_->connections(); }
void IpcServer::WatchStandardInput() { impl_->WatchStandardInput(); }
bool IpcServer::PollOnce(int timeout_ms) { return impl_->PollOnce(timeout_ms); }
void IpcServer::Wake() { impl_->Wake(); }

}  // namespace zvt
