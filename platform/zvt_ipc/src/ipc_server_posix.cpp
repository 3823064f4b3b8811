// IpcServer on POSIX: one non-blocking listening Unix socket, non-blocking client sockets
// with per-connection output queues, and a self-pipe for Wake, all driven by poll().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "ipc_socket_posix.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/ipc_server.h"

namespace zvt {

namespace {

using ipc_posix::ErrnoText;

// The same 64 KiB size serves as the stack buffer for client reads and for standard input, so one
// ReadFrom round takes at most 16 × 64 KiB = 1 MiB from one client.
constexpr size_t kReadChunkSize = size_t{64} * 1024;
// Reads per connection and poll round, so one busy client cannot starve the others.
constexpr int kMaxReadsPerRound = 16;
// Unread output beyond this means the client has stopped reading: it is dropped.
constexpr size_t kMaxQueuedOutput = size_t{64} * 1024 * 1024;
// File descriptor 0; it joins the poll set only after WatchStandardInput and leaves it once
// ReadStandardInput sees end of input or an error.
constexpr int kStandardInput = 0;

// One accepted client, owned by connections_ under its id; fd stays -1 until AcceptAll stores the
// accepted socket, and Drop closes it.
struct Connection {
  int fd = -1;
  bool said_hello = false;
  std::string client_name;
  IpcFrameDecoder decoder;
  std::string output;        // bytes queued for the client
  size_t output_offset = 0;  // first byte of `output` not yet written
};

}  // namespace

// All socket state lives here; every entry point looks a connection up by id again after any
// handler call, because a handler may Drop connections, and Drop erases the map entry and
// invalidates earlier Connection pointers.
class IpcServer::Impl {
 public:
  Impl(IpcServerHandler* handler, const IpcServerOptions& options);
  ~Impl();

  bool Listen(const std::string& directory, const std::string& server_name, std::string* error);
  void Close();
  bool listening() const { return listen_fd_ >= 0; }
  const std::string& socket_path() const { return socket_path_; }
  bool Queue(IpcConnectionId id, std::string bytes);
  void Drop(IpcConnectionId id, const std::string& reason);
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
  // Writes queued output until the socket would block. False when the write failed and the
  // connection was dropped.
  bool Flush(IpcConnectionId id);
  void ReadStandardInput();
  Connection* Find(IpcConnectionId id);

  // Constant after construction
  IpcServerHandler* const handler_;
  const IpcServerOptions options_;
  // Both ends stay -1 when pipe2 fails; Wake then does nothing.
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;

  int listen_fd_ = -1;
  std::string socket_path_;
  dev_t socket_device_ = 0;  // identity of our socket file, so Close never removes a
  ino_t socket_inode_ = 0;   // successor's socket that replaced it
  bool watch_input_ = false;
  bool destroying_ = false;
  // Ids start at 1, only grow and are never reused within one Impl, so a stale id finds nothing
  // rather than a newer client.
  IpcConnectionId next_id_ = 1;
  // The accept back-off: the current pause (0 = none) and when the next try is due.
  int accept_pause_ms_ = 0;
  std::chrono::steady_clock::time_point accept_retry_at_;
  std::map<IpcConnectionId, Connection> connections_;
};

IpcServer::Impl::Impl(IpcServerHandler* handler, const IpcServerOptions& options)
    : handler_(handler), options_(options) {
  int fds[2];
  // Non-blocking on both ends: Wake never blocks on a full pipe, and PollOnce can drain the read
  // end until read fails.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_fd_ = fds[0];
    wake_write_fd_ = fds[1];
  }
}

IpcServer::Impl::~Impl() {
  // The handler may be half destroyed by now (it often owns the server): no more calls.
  destroying_ = true;
  // Close runs before the pipe ends are closed; with destroying_ set, the Drop calls it makes
  // notify no handler.
  Close();
  if (wake_read_fd_ >= 0) close(wake_read_fd_);
  if (wake_write_fd_ >= 0) close(wake_write_fd_);
}

bool IpcServer::Impl::Listen(const std::string& directory, const std::string& server_name,
                             std::string* error) {
  if (listening()) {
    *error = "already listening on " + socket_path_;
    return false;
  }
  // An empty path stands for a name or directory that IpcSocketPath rejects; the address is built
  // before the directory is created, so an overlong path fails without touching the file system.
  const std::string path = IpcSocketPath(directory, server_name);
  sockaddr_un address;
  socklen_t address_length = 0;
  if (path.empty()) {
    *error = "invalid server name or directory";
    return false;
  }
  if (!ipc_posix::MakeSocketAddress(path, &address, &address_length)) {
    *error = "socket path too long: " + path;
    return false;
  }
  if (!ipc_posix::EnsureDirectory(directory, error)) return false;
  std::string why;
  if (!ipc_posix::IsDirectoryTrusted(directory, &why)) {
    *error = "refusing to listen: " + why;
    return false;
  }

  struct stat info;
  // lstat does not follow symlinks, so a symlink at the path fails the S_ISSOCK test and is
  // reported instead of being replaced.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    // A socket file outlives its server; replace it only when nobody answers on it.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means some process still listens on the file; a refused connect marks
    // it as left over, so it is unlinked and bound afresh.
    const bool alive = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                             address_length) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      *error = "another server is listening on " + path;
      return false;
    }
    unlink(path.c_str());
  }

  // The listener is non-blocking so AcceptAll can loop until accept4 reports EAGAIN.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket failed: " + ErrnoText(errno);
    return false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
    *error = "bind " + path + " failed: " + ErrnoText(errno);
    close(fd);
    return false;
  }
  // Only our user (and root) may connect; the directory already keeps others out.
  chmod(path.c_str(), 0600);
  // The stat after listen records the device and inode of the socket file just bound; a failure
  // here also removes that file, since nothing else will.
  if (listen(fd, SOMAXCONN) != 0 || stat(path.c_str(), &info) != 0) {
    *error = "listen on " + path + " failed: " + ErrnoText(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listen_fd_ = fd;
  socket_path_ = path;
  socket_device_ = info.st_dev;
  socket_inode_ = info.st_ino;
  return true;
}

// The file is unlinked only if the path still names the same device and inode recorded in Listen;
// if another server has since replaced it, that socket is left alone.
void IpcServer::Impl::Close() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    // Clearing the back-off lets a later Listen accept at once instead of inheriting an old pause.
    accept_pause_ms_ = 0;
    struct stat info;
    if (lstat(socket_path_.c_str(), &info) == 0 && info.st_dev == socket_device_ &&
        info.st_ino == socket_inode_) {
      unlink(socket_path_.c_str());
    }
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

// Takes ownership of fully encoded bytes, appends them and tries to send right away; false means
// the id is unknown, the queue limit was hit, or the send failed, and in the last two cases the
// client is already dropped.
bool IpcServer::Impl::Queue(IpcConnectionId id, std::string bytes) {
  Connection* connection = Find(id);
  if (connection == nullptr) return false;
  // Counts only unsent bytes: with 10 MiB queued and 4 MiB already written, 6 MiB are pending, and
  // adding 59 MiB makes 65 MiB, over the 64 MiB limit, so the client is dropped.
  if (connection->output.size() - connection->output_offset + bytes.size() > kMaxQueuedOutput) {
    Drop(id, "client does not read its messages (output queue full)");
    return false;
  }
  connection->output.append(bytes);
  return Flush(id);
}

// Returns true both when everything went out and when the socket would block; the remainder waits
// until PollOnce sees POLLOUT for this fd.
bool IpcServer::Impl::Flush(IpcConnectionId id) {
  Connection* connection = Find(id);
  if (connection == nullptr) return false;
  while (connection->output_offset < connection->output.size()) {
    const ssize_t written =
        send(connection->fd, connection->output.data() + connection->output_offset,
             connection->output.size() - connection->output_offset, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      Drop(id, "send failed: " + ErrnoText(errno));
      return false;
    }
    connection->output_offset += static_cast<size_t>(written);
  }
  // The buffer is emptied only once it is fully sent, so output_offset never needs moving during
  // partial writes.
  connection->output.clear();
  connection->output_offset = 0;
  return true;
}

void IpcServer::Impl::Drop(IpcConnectionId id, const std::string& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // The entry is moved out and erased before the handler runs, so OnDisconnect sees the id already
  // gone, and a nested Drop for the same id returns at once.
  Connection connection = std::move(it->second);
  connections_.erase(it);
  // Best effort: what the socket buffer takes now still reaches the client.
  while (connection.output_offset < connection.output.size()) {
    const ssize_t written = send(connection.fd, connection.output.data() + connection.output_offset,
                                 connection.output.size() - connection.output_offset, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    // A would-block or any error ends the last send; whatever did not fit is discarded.
    if (written <= 0) break;
    connection.output_offset += static_cast<size_t>(written);
  }
  close(connection.fd);
  if (!destroying_) handler_->OnDisconnect(id, connection.client_name, reason);
}

void IpcServer::Impl::AcceptAll() {
  while (listening()) {
    // Accepted sockets are non-blocking and close-on-exec from the start, with no window where
    // they could block or leak into a child process.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // EINTR and ECONNABORTED concern only the current attempt, so accepting simply goes on.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;  // nothing more to accept
      // The connection stays queued and the socket readable: trying again at once would spin.
      accept_pause_ms_ = accept_pause_ms_ == 0
                             ? options_.first_accept_pause_ms
                             : std::min(accept_pause_ms_ * 2, options_.longest_accept_pause_ms);
      accept_retry_at_ =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_pause_ms_);
      handler_->OnAcceptFailed("accept failed: " + ErrnoText(error), accept_pause_ms_);
      return;
    }
    accept_pause_ms_ = 0;
    const IpcConnectionId id = next_id_++;
    // The connection is registered before the peer check so that Drop can close the fd and report
    // the reason through OnDisconnect.
    Connection& connection = connections_[id];
    connection.fd = fd;
    uid_t uid = 0;
    std::string why;
    if (!ipc_posix::PeerUid(fd, &uid, &why)) {
      Drop(id, why);
    } else if (!ipc_posix::IsTrustedUid(uid)) {
      Drop(id, "client runs as uid " + std::to_string(uid) + ", not this user or root");
    }
  }
}

void IpcServer::Impl::ReadFrom(IpcConnectionId id) {
  char buffer[kReadChunkSize];
  for (int round = 0; round < kMaxReadsPerRound; ++round) {
    Connection* connection = Find(id);
    if (connection == nullptr) return;
    // A full buffer is not treated as a reason to go on reading beyond kMaxReadsPerRound; the
    // remainder is read in the next PollOnce round.
    const ssize_t received = recv(connection->fd, buffer, sizeof(buffer), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Drop(id, "receive failed: " + ErrnoText(errno));
      return;
    }
    // Zero bytes means orderly shutdown by the client; bytes left in the decoder mean it stopped
    // partway through a frame.
    if (received == 0) {
      const size_t pending = connection->decoder.buffered();
      Drop(id, pending == 0 ? "client closed the connection"
                            : "client closed the connection inside a frame (" +
                                  std::to_string(pending) + " bytes pending)");
      return;
    }
    connection->decoder.Append(buffer, static_cast<size_t>(received));
    if (!HandleFrames(id)) return;
  }
}

// A loop that pops one frame at a time, re-finding the connection on each pass since OnHello or
// OnFrame may drop it.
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
      // A valid hello carries a non-empty name of at most kIpcMaxClientNameSize bytes with no NUL
      // byte; it is accepted once per connection, and every other frame kind is refused until it
      // arrives.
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
  const ssize_t received = read(kStandardInput, buffer, sizeof(buffer));
  // EINTR and EAGAIN leave input watched for the next round; end of input (0) or any other error
  // stops watching and calls OnInputClosed exactly once.
  if (received < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (received <= 0) {
    watch_input_ = false;
    handler_->OnInputClosed();
    return;
  }
  handler_->OnInput(buffer, static_cast<size_t>(received));
}

// Returns false only when poll fails with an error other than EINTR; an interrupted poll counts as
// an empty round.
bool IpcServer::Impl::PollOnce(int timeout_ms) {
  std::vector<pollfd> entries;
  std::vector<IpcConnectionId> ids;  // ids[i] belongs to entries[i + fixed]
  // The wake pipe is always entry 0, so Wake can cut any wait short, including an infinite one
  // (timeout_ms < 0).
  entries.push_back({wake_read_fd_, POLLIN, 0});
  int listen_fd = listen_fd_;
  if (listen_fd >= 0 && accept_pause_ms_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now < accept_retry_at_) {
      // Pausing after a failed accept: the listening socket sits this round out, and the wait
      // ends when the pause does.
      listen_fd = -1;
      // Rounded up so a wait with 0.3 ms left becomes 1 ms rather than 0, which would return early
      // and spin until the pause ends.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(accept_retry_at_ - now);
      const int left_ms = static_cast<int>(left.count());
      if (timeout_ms < 0 || left_ms < timeout_ms) timeout_ms = left_ms;
    }
  }
  if (listen_fd >= 0) entries.push_back({listen_fd, POLLIN, 0});
  const bool watch_input = watch_input_;
  if (watch_input) entries.push_back({kStandardInput, POLLIN, 0});
  // fixed is 1 to 3: the wake pipe, then the listener and standard input when watched; connection
  // entries follow in map order, matching ids.
  const size_t fixed = entries.size();
  for (const auto& entry : connections_) {
    short events = POLLIN;
    // POLLOUT is asked for only while output is pending, otherwise poll would report a writable
    // socket on every round.
    if (entry.second.output_offset < entry.second.output.size()) events |= POLLOUT;
    entries.push_back({entry.second.fd, events, 0});
    ids.push_back(entry.first);
  }

  if (poll(entries.data(), entries.size(), timeout_ms) < 0) return errno == EINTR;

  if (entries[0].revents != 0) {
    char drain[64];
    // The pipe is non-blocking, so the loop ends once it is empty and a burst of Wake calls costs
    // one wake-up.
    while (read(wake_read_fd_, drain, sizeof(drain)) > 0) {
    }
  }
  size_t index = 1;
  if (listen_fd >= 0) {
    // Accepts only if the socket polled is still the one open now.
    if (entries[index].revents != 0 && listen_fd_ == listen_fd) AcceptAll();
    ++index;
  }
  if (watch_input) {
    // Re-checked because a handler call made during AcceptAll may have run in between.
    if (entries[index].revents != 0 && watch_input_) ReadStandardInput();
    ++index;
  }
  // The handler may have dropped or replaced connections meanwhile: every step looks the
  // connection up by id again.
  for (size_t i = fixed; i < entries.size(); ++i) {
    const IpcConnectionId id = ids[i - fixed];
    const short revents = entries[i].revents;
    if (revents == 0) continue;
    // Pending output is flushed before reading; if the flush drops the client there is nothing
    // left to read.
    if ((revents & POLLOUT) != 0 && !Flush(id)) continue;
    // POLLHUP and POLLERR also lead to a read, so recv reports the close or error and the client
    // is dropped with that reason.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadFrom(id);
  }
  return true;
}

void IpcServer::Impl::Wake() {
  if (wake_write_fd_ < 0) return;
  const char byte = 1;
  ssize_t ignored = write(wake_write_fd_, &byte, 1);  // a full pipe already wakes poll
  (void)ignored;
}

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
  // Oversized payloads are rejected before encoding, leaving the connection and its queue
  // untouched.
  if (size > kIpcMaxPayloadSize) return false;
  return impl_->Queue(id, EncodeIpcFrame(IpcFrameKind::kData, data, size));
}

// Queues bytes as given with no framing, so tests can send frames that break the protocol.
bool IpcServer::SendRawForTesting(IpcConnectionId id, const std::string& bytes) {
  return impl_->Queue(id, bytes);
}

void IpcServer::Drop(IpcConnectionId id, const std::string& reason) { impl_->Drop(id, reason); }
std::vector<IpcConnectionId> IpcServer::connections() const { return impl_->connections(); }
void IpcServer::WatchStandardInput() { impl_->WatchStandardInput(); }
bool IpcServer::PollOnce(int timeout_ms) { return impl_->PollOnce(timeout_ms); }
void IpcServer::Wake() { impl_->Wake(); }

}  // namespace zvt
