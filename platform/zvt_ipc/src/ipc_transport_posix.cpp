// The IPC transport on POSIX: Unix domain stream sockets in a trusted directory. The client
// stream is a blocking socket (a send timeout bounds frame writes), the server's sockets are
// non-blocking and driven by poll(), with a self-pipe for Wake. Trust: the directory and the
// socket file must belong to this user or root, the peer's uid (SO_PEERCRED / getpeereid)
// too.
#include <fcntl.h>
#include <poll.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc_transport.h"
#include "zvt/dir_util.h"
#include "zvt/ipc_endpoint.h"

namespace zvt {
namespace ipc_transport {
namespace {

// Internal outcome of a socket write, mapped to IoResult by FromWriteResult.
enum class WriteResult { kOk, kWouldBlock, kFailed };

// GNU strerror_r returns a char pointer, and the XSI variant fills the buffer; an XSI failure
// yields "errno N".
std::string ErrnoText(int error) {
  char buffer[128];
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(error, buffer, sizeof(buffer));
#else
  if (strerror_r(error, buffer, sizeof(buffer)) != 0) return "errno " + std::to_string(error);
  return buffer;
#endif
}

// Root (uid 0) or this process's effective uid.
bool IsTrustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The socket directory, like every directory the program writes into, must be this user's or
// root's alone (zvt::CDirUtil::CheckPrivateDir is the one home of that rule).
bool IsDirectoryTrusted(const std::string& directory, std::string* why) {
  // The reason comes from CheckPrivateDir and gets the prefix "socket ", so log lines name the
  // socket directory.
  if (CDirUtil::CheckPrivateDir(directory, why)) return true;
  *why = "socket " + *why;
  return false;
}

bool EnsureDirectory(const std::string& directory, std::string* why) {
  // An empty path is refused before any mkdir.
  if (directory.empty()) {
    *why = "empty socket directory";
    return false;
  }
  // Create each missing component in turn, like mkdir -p, with the final mode from the
  // start so there is no window in which the directory is open to others.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    // Each prefix ends before the next '/'. For "/a/b", the prefixes are "/a" and then the whole
    // path once find returns npos.
    const std::string part = directory.substr(0, slash);
    // EEXIST is accepted, so existing components keep their mode; trust is checked separately by
    // the caller.
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = "cannot create " + part + ": " + ErrnoText(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat info;
  // EEXIST does not prove a directory, so the final path is confirmed here.
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *why = directory + " is not a directory";
    return false;
  }
  return true;
}

// SO_PEERCRED, where defined, gives the uid recorded at connect time; otherwise getpeereid is used
// and its gid is ignored.
bool PeerUid(int fd, uid_t* uid, std::string* why) {
#if defined(SO_PEERCRED)
  struct ucred credentials;
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *why = "cannot read peer credentials: " + ErrnoText(errno);
    return false;
  }
  *uid = credentials.uid;
  return true;
#else
  gid_t gid;
  if (getpeereid(fd, uid, &gid) != 0) {
    *why = "cannot read peer credentials: " + ErrnoText(errno);
    return false;
  }
  return true;
#endif
}

bool MakeSocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path needs room for the NUL that the memset already wrote.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Repeats sendmsg until every iovec is sent, advancing the caller's array in place.
WriteResult WriteVector(int fd, iovec* parts, int count, int* error) {
  while (count > 0) {
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      // EAGAIN comes from non-blocking mode or an expired SO_SNDTIMEO; bytes already sent stay in
      // the stream.
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? WriteResult::kWouldBlock
                                                       : WriteResult::kFailed;
    }
    auto remaining = static_cast<size_t>(written);
    // Trace: parts of 8 and 100 bytes with 50 written drop the first part (42 left). The second
    // part then starts 42 bytes in, with 58 bytes to go.
    while (count > 0 && remaining >= parts->iov_len) {
      remaining -= parts->iov_len;
      ++parts;
      --count;
    }
    // Once every part is consumed, parts points past the array and is not touched.
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + remaining;
      parts->iov_len -= remaining;
    }
  }
  return WriteResult::kOk;
}

// Frames up to this payload size are copied behind their header and sent as one piece: the
// copy costs less than the kernel's handling of a second piece.
constexpr size_t kCopiedPayloadSize = 512;

WriteResult WriteFrame(int fd, IpcFrameKind kind, const char* payload, size_t size, int* error) {
  // Small payloads go out as one contiguous piece. For example, a 100-byte payload is copied
  // behind its header and sent as one part of header size plus 100.
  if (size <= kCopiedPayloadSize) {
    uint8_t frame[kIpcFrameHeaderSize + kCopiedPayloadSize];
    EncodeIpcFrameHeader(kind, static_cast<uint32_t>(size), frame);
    // The copy is skipped for an empty payload, so payload is not read then.
    if (size > 0) std::memcpy(frame + kIpcFrameHeaderSize, payload, size);
    iovec part;
    part.iov_base = frame;
    part.iov_len = kIpcFrameHeaderSize + size;
    return WriteVector(fd, &part, 1, error);
  }
  // Here size exceeds kCopiedPayloadSize, so header and payload go as two parts and the payload is
  // not copied.
  uint8_t header[kIpcFrameHeaderSize];
  EncodeIpcFrameHeader(kind, static_cast<uint32_t>(size), header);
  iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = sizeof(header);
  parts[1].iov_base = const_cast<char*>(payload);
  parts[1].iov_len = size;
  return WriteVector(fd, parts, size > 0 ? 2 : 1, error);
}

WriteResult WriteAll(int fd, const char* data, size_t size, int* error) {
  iovec part;
  part.iov_base = const_cast<char*>(data);
  part.iov_len = size;
  // With size 0 the count is 0, so no system call is made and the result is kOk.
  return WriteVector(fd, &part, size > 0 ? 1 : 0, error);
}

// Connects a Unix stream socket, finishing a connect that a signal interrupted.
bool ConnectSocket(int fd, const sockaddr_un& address, socklen_t length, int* error) {
  // After EINTR the connect goes on in the kernel. The code waits for POLLOUT and reads the
  // outcome from SO_ERROR.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) {
    *error = errno;
    return false;
  }
  pollfd entry{fd, POLLOUT, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
  socklen_t size = sizeof(*error);
  // SO_ERROR holds the pending connect error, 0 on success; if getsockopt itself fails, its own
  // errno is reported.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &size) != 0) *error = errno;
  return *error == 0;
}

// errno becomes text only when the write did not succeed.
IoResult FromWriteResult(WriteResult result, int error, std::string* text) {
  if (result == WriteResult::kOk) return IoResult::kOk;
  *text = ErrnoText(error);
  return result == WriteResult::kWouldBlock ? IoResult::kWouldBlock : IoResult::kFailed;
}

// Owns a blocking socket and closes it only in the destructor.
class PosixClientStream : public ClientStream {
 public:
  explicit PosixClientStream(int fd) : fd_(fd) {}
  ~PosixClientStream() override { close(fd_); }

  IoResult Read(char* buffer, size_t size, int timeout_ms, size_t* received,
                std::string* error) override {
    // With a negative timeout poll is skipped, and recv blocks until bytes arrive, the stream ends
    // or Shutdown interrupts it.
    if (timeout_ms >= 0) {
      pollfd entry{fd_, POLLIN, 0};
      int ready = 0;
      do {
        ready = poll(&entry, 1, timeout_ms);
      } while (ready < 0 && errno == EINTR);
      // poll returning 0 means the timeout passed with nothing to read.
      if (ready == 0) return IoResult::kWouldBlock;
      if (ready < 0) {
        *error = ErrnoText(errno);
        return IoResult::kFailed;
      }
    }
    for (;;) {
      const ssize_t count = recv(fd_, buffer, size, 0);
      if (count > 0) {
        *received = static_cast<size_t>(count);
        return IoResult::kOk;
      }
      // recv returns 0 at an orderly end and after Shutdown, which wakes a blocked recv on another
      // thread.
      if (count == 0) return IoResult::kClosed;
      if (errno == EINTR) continue;
      *error = ErrnoText(errno);
      // A reset is told apart from other errors so callers can treat it like a close.
      return errno == ECONNRESET ? IoResult::kReset : IoResult::kFailed;
    }
  }

  IoResult WriteFrame(IpcFrameKind kind, const char* payload, size_t size,
                      std::string* error) override {
    int code = 0;
    // The ipc_transport qualifier is needed because the member WriteFrame hides the namespace
    // function of the same name.
    return FromWriteResult(ipc_transport::WriteFrame(fd_, kind, payload, size, &code), code, error);
  }

  IoResult WriteAll(const char* data, size_t size, std::string* error) override {
    int code = 0;
    return FromWriteResult(ipc_transport::WriteAll(fd_, data, size, &code), code, error);
  }

  // shutdown, not close, ends blocked calls while the descriptor number stays owned by this object
  // until the destructor.
  void Shutdown() override { shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
};

class PosixServerConnection : public ServerConnection {
 public:
  // Wraps an accepted socket, which Accept has already made non-blocking and close-on-exec.
  explicit PosixServerConnection(int fd) : fd_(fd) {}
  ~PosixServerConnection() override { close(fd_); }
  int fd() const { return fd_; }

  IoResult Read(char* buffer, size_t size, size_t* received, std::string* error) override {
    for (;;) {
      const ssize_t count = recv(fd_, buffer, size, 0);
      if (count > 0) {
        *received = static_cast<size_t>(count);
        return IoResult::kOk;
      }
      if (count == 0) return IoResult::kClosed;
      if (errno == EINTR) continue;
      // EAGAIN on this non-blocking socket means nothing is buffered now.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kWouldBlock;
      *error = ErrnoText(errno);
      return errno == ECONNRESET ? IoResult::kReset : IoResult::kFailed;
    }
  }

  IoResult Write(const char* data, size_t size, size_t* written, std::string* error) override {
    for (;;) {
      const ssize_t count = send(fd_, data, size, MSG_NOSIGNAL);
      if (count >= 0) {
        *written = static_cast<size_t>(count);
        // A send that takes 0 of a non-zero size counts as kWouldBlock; a zero-size write is kOk.
        return count > 0 || size == 0 ? IoResult::kOk : IoResult::kWouldBlock;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kWouldBlock;
      *error = ErrnoText(errno);
      return IoResult::kFailed;
    }
  }

  bool PeerTrusted(std::string* why) override {
    uid_t uid = 0;
    if (!PeerUid(fd_, &uid, why)) return false;
    // The peer must be root or this effective uid; anyone else is refused with their uid in why.
    if (IsTrustedUid(uid)) return true;
    *why = "client runs as uid " + std::to_string(uid) + ", not this user or root";
    return false;
  }

  // SHUT_RD ends reading here; bytes already received stay readable before recv returns 0.
  bool StopPeerWrites() override { return shutdown(fd_, SHUT_RD) == 0; }

 private:
  const int fd_;
};

// Descriptor 0 is standard input, polled and read directly.
constexpr int kStandardInput = 0;

class PosixServerEndpoint : public ServerEndpoint {
 public:
  // A self-pipe serves Wake. Both ends are non-blocking, so Wake never stalls on a full pipe and
  // draining stops at empty. If pipe2 fails, both stay -1 and Wake does nothing.
  PosixServerEndpoint() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_fd_ = fds[0];
      wake_write_fd_ = fds[1];
    }
  }
  ~PosixServerEndpoint() override {
    // StopListening runs first so the socket file is removed before the pipe closes.
    StopListening();
    if (wake_read_fd_ >= 0) close(wake_read_fd_);
    if (wake_write_fd_ >= 0) close(wake_write_fd_);
  }

  bool Listen(const std::string& directory, const std::string& server_name, std::string* endpoint,
              std::string* error) override;

  void StopListening() override {
    // A second call returns here, so StopListening may be called more than once.
    if (listen_fd_ < 0) return;
    close(listen_fd_);
    listen_fd_ = -1;
    // Only our own socket file: a successor may have replaced it meanwhile.
    struct stat info;
    // lstat does not follow a symlink, and the file is removed only when device and inode match
    // the ones recorded in Listen.
    if (lstat(socket_path_.c_str(), &info) == 0 && info.st_dev == socket_device_ &&
        info.st_ino == socket_inode_) {
      unlink(socket_path_.c_str());
    }
    socket_path_.clear();
  }

  bool listening() const override { return listen_fd_ >= 0; }

  IoResult Accept(std::unique_ptr<ServerConnection>* connection, std::string* error) override {
    for (;;) {
      // accept4 sets SOCK_NONBLOCK and SOCK_CLOEXEC at creation, so no fcntl calls follow.
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        *connection = std::make_unique<PosixServerConnection>(fd);
        return IoResult::kOk;
      }
      // ECONNABORTED means a client left before it was taken, so the loop tries the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kWouldBlock;
      *error = ErrnoText(errno);
      return IoResult::kFailed;
    }
  }

  bool Wait(bool watch_listener, bool watch_input, std::vector<Watch>* watches, int timeout_ms,
            bool* acceptable, bool* input_ready) override {
    // Layout: entry 0 is the wake pipe, then the listener (if watched and listening), then stdin
    // (if watched), then one entry per watch. With the listener, input and 3 watches, the watches
    // sit at indices 3, 4 and 5.
    std::vector<pollfd> entries;
    entries.push_back({wake_read_fd_, POLLIN, 0});
    const bool listener = watch_listener && listen_fd_ >= 0;
    if (listener) entries.push_back({listen_fd_, POLLIN, 0});
    if (watch_input) entries.push_back({kStandardInput, POLLIN, 0});
    const size_t fixed = entries.size();
    for (const Watch& watch : *watches) {
      short events = POLLIN;
      if (watch.want_write) events |= POLLOUT;
      // Each watched connection must come from this endpoint's Accept, since it is cast to
      // PosixServerConnection.
      entries.push_back({static_cast<PosixServerConnection*>(watch.connection)->fd(), events, 0});
    }

    // An interrupted poll counts as a normal return; only other poll errors give false.
    if (poll(entries.data(), entries.size(), timeout_ms) < 0) return errno == EINTR;

    if (entries[0].revents != 0) {
      char drain[64];
      // Draining every byte lets the next Wait block again; several Wakes collapse into one
      // wake-up.
      while (read(wake_read_fd_, drain, sizeof(drain)) > 0) {
      }
    }
    size_t index = 1;
    // Any revents, errors included, marks the listener acceptable; Accept then reports what
    // happened.
    if (listener) *acceptable = entries[index++].revents != 0;
    if (watch_input) *input_ready = entries[index++].revents != 0;
    for (size_t i = fixed; i < entries.size(); ++i) {
      Watch& watch = (*watches)[i - fixed];
      watch.writable = (entries[i].revents & POLLOUT) != 0;
      // POLLHUP and POLLERR count as readable, so Read gets to report the end or the error.
      watch.readable = (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return true;
  }

  void Wake() override {
    if (wake_write_fd_ < 0) return;
    const char byte = 1;
    // The result is ignored because, when the pipe is full, pending bytes already make poll
    // return.
    ssize_t ignored = write(wake_write_fd_, &byte, 1);  // a full pipe already wakes poll
    (void)ignored;
  }

  IoResult ReadInput(char* buffer, size_t size, size_t* received) override {
    const ssize_t count = read(kStandardInput, buffer, size);
    // EINTR and EAGAIN give kWouldBlock; end of input and every other error give kClosed.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return IoResult::kWouldBlock;
    if (count <= 0) return IoResult::kClosed;
    *received = static_cast<size_t>(count);
    return IoResult::kOk;
  }

 private:
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
  // Set in Listen from a stat of the freshly bound socket file.
  dev_t socket_device_ = 0;  // identity of our socket file, so StopListening never removes a
  ino_t socket_inode_ = 0;   // successor's socket that replaced it
};

bool PosixServerEndpoint::Listen(const std::string& directory, const std::string& server_name,
                                 std::string* endpoint, std::string* error) {
  // IpcSocketPath gives an empty path for a refused name or directory.
  const std::string path = IpcSocketPath(directory, server_name);
  sockaddr_un address;
  socklen_t address_length = 0;
  if (path.empty()) {
    *error = "invalid server name or directory";
    return false;
  }
  if (!MakeSocketAddress(path, &address, &address_length)) {
    *error = "socket path too long: " + path;
    return false;
  }
  // The directory is created first, then trusted only if owner and mode pass, so an existing
  // directory with another owner or open mode is refused.
  if (!EnsureDirectory(directory, error)) return false;
  std::string why;
  if (!IsDirectoryTrusted(directory, &why)) {
    *error = "refusing to listen: " + why;
    return false;
  }

  struct stat info;
  // lstat is used so that a symlink at the path is not followed, which makes it fail S_ISSOCK.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    // A socket file outlives its server; replace it only when nobody answers on it.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking probe connect succeeds only while some server accepts on the socket. A refused
    // connect marks the file as stale.
    const bool alive = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                             address_length) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      *error = "another server is listening on " + path;
      return false;
    }
    // The stale file is removed so bind can create the path again.
    unlink(path.c_str());
  }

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
  // The stat after bind records the device and inode of the file this bind created, which
  // StopListening compares later.
  if (listen(fd, SOMAXCONN) != 0 || stat(path.c_str(), &info) != 0) {
    *error = "listen on " + path + " failed: " + ErrnoText(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  // State is stored only after every step succeeded, so a failed Listen leaves the endpoint not
  // listening.
  listen_fd_ = fd;
  socket_path_ = path;
  socket_device_ = info.st_dev;
  socket_inode_ = info.st_ino;
  *endpoint = path;
  return true;
}

}  // namespace

std::unique_ptr<ClientStream> ConnectClient(const std::string& directory,
                                            const std::string& server_name, bool check_trust,
                                            int send_timeout_ms, ConnectFailure* failure,
                                            std::string* why) {
  // Steps run in order: path, directory trust, socket file, connect, peer uid, send timeout. Each
  // failure sets why and failure and returns null.
  const std::string path = IpcSocketPath(directory, server_name);
  sockaddr_un address;
  socklen_t address_length = 0;
  if (path.empty() || !MakeSocketAddress(path, &address, &address_length)) {
    *why = "server name '" + server_name + "' gives no usable socket path in " + directory;
    *failure = ConnectFailure::kInvalidName;
    return nullptr;
  }
  std::string reason;
  if (check_trust) {
    if (!IsDirectoryTrusted(directory, &reason)) {
      *why = "server '" + server_name + "' not trusted: " + reason;
      *failure = ConnectFailure::kNotTrusted;
      return nullptr;
    }
    struct stat info;
    // lstat does not follow a symlink, so a link at the path fails the socket check below.
    if (lstat(path.c_str(), &info) != 0) {
      *why = "connect to '" + server_name + "' failed: " + path + ": " + ErrnoText(errno);
      *failure = ConnectFailure::kFailed;
      return nullptr;
    }
    // The socket file must be a socket owned by root or this effective uid.
    if (!S_ISSOCK(info.st_mode) || !IsTrustedUid(info.st_uid)) {
      *why = "server '" + server_name + "' not trusted: " + path +
             " is not a socket of this user or root";
      *failure = ConnectFailure::kNotTrusted;
      return nullptr;
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "socket failed: " + ErrnoText(errno);
    *failure = ConnectFailure::kFailed;
    return nullptr;
  }
  // Created right after socket, so every later early return closes the descriptor through the
  // destructor.
  auto stream = std::make_unique<PosixClientStream>(fd);  // closes fd on every early return
  int error = 0;
  if (!ConnectSocket(fd, address, address_length, &error)) {
    *why = "connect to '" + server_name + "' failed: " + ErrnoText(error);
    *failure = ConnectFailure::kFailed;
    return nullptr;
  }
  // The peer uid exists only on a connected socket, so this check follows connect.
  if (check_trust) {
    uid_t peer_uid = 0;
    if (!PeerUid(fd, &peer_uid, &reason)) {
      *why = "server '" + server_name + "' not trusted: " + reason;
      *failure = ConnectFailure::kNotTrusted;
      return nullptr;
    }
    if (!IsTrustedUid(peer_uid)) {
      *why = "server '" + server_name + "' not trusted: it runs as uid " + std::to_string(peer_uid);
      *failure = ConnectFailure::kNotTrusted;
      return nullptr;
    }
  }
  if (send_timeout_ms > 0) {
    // Milliseconds split into seconds and microseconds; 2500 ms gives {2, 500000}.
    timeval timeout{send_timeout_ms / 1000,
                    static_cast<suseconds_t>(send_timeout_ms % 1000) * 1000};
    // After this timeout, a blocked sendmsg returns EAGAIN, which WriteVector reports as
    // kWouldBlock.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  *failure = ConnectFailure::kNone;
  return stream;
}

std::unique_ptr<ServerEndpoint> CreateServerEndpoint() {
  return std::make_unique<PosixServerEndpoint>();
}

// malloc_trim(0) asks glibc to return free heap pages; on other C libraries this does nothing.
void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas otherwise.
  malloc_trim(0);
#endif
}

// The name "zvt_ipc_recv" is 12 characters, within the 16-byte limit Linux sets including the NUL.
void NameReceiveThread() { pthread_setname_np(pthread_self(), "zvt_ipc_recv"); }

}  // namespace ipc_transport
}  // namespace zvt
