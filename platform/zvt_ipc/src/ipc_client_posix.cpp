// The IPC client library over a Unix domain stream socket.
//
// One process-wide client. ConnectIpcServer does the connect, the trust checks and the
// hello on the caller's thread, then hands the socket to the receive thread, which owns it
// from then on: it reads frames, calls the callbacks, and on the end of the stream (or a
// protocol violation) closes the socket and reports the loss. Senders write whole frames
// under one lock; the receive thread only closes the socket while holding that lock, so a
// sender never writes to a descriptor number that has been closed and reused.
#include <poll.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc_socket_posix.h"
#include "zvt/ipc_client.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/ipc_frame.h"

namespace zvt {
namespace {

using ipc_posix::ErrnoText;

constexpr size_t kReceiveBufferSize = size_t{64} * 1024;
// A frame write that cannot progress for this long (the server stopped reading) ends the
// connection instead of blocking the sending thread for good.
constexpr int kSendTimeoutSeconds = 10;

std::atomic<IpcLogCallback> g_log_callback{nullptr};

// Returns freed heap memory to the system (glibc keeps it in its arenas otherwise).
void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Log(const std::string& line) {
  IpcLogCallback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) callback(("zvt_ipc: " + line).c_str());
}

// Connects a Unix stream socket, finishing a connect that a signal interrupted.
bool ConnectSocket(int fd, const sockaddr_un& address, socklen_t length, int* error) {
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
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &size) != 0) *error = errno;
  return *error == 0;
}

class IpcClient {
 public:
  int Init(const IpcClientConfig* config);
  int Connect(const char* server_name);
  bool NeedConnect() const { return !connected_.load(std::memory_order_acquire); }
  int Send(IpcFrameKind kind, const char* data, int size);
  void Free();

 private:
  void ReceiveLoop();
  void RunSession(int fd);
  // Connect steps up to a trusted, connected socket; returns the descriptor or -1 with
  // `status` set.
  int OpenTrustedSocket(const std::string& server_name, int* status);

  // Callbacks: replaced by Init while the receive thread may be reading them.
  std::atomic<IpcRecvCallback> on_recv_{nullptr};
  std::atomic<IpcStateCallback> on_connected_{nullptr};
  std::atomic<IpcStateCallback> on_disconnected_{nullptr};
  std::atomic<bool> initialized_{false};
  // True from a successful connect until the receive thread has closed that socket.
  std::atomic<bool> connected_{false};

  // Serialises Init, Connect and Free with each other.
  std::mutex connect_mutex_;
  // Held for the whole of one frame write. fd_ is changed only with both write_mutex_ and
  // state_mutex_ held, so either lock is enough to read it.
  std::mutex write_mutex_;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  int fd_ = -1;          // the live connection, -1 when none
  int pending_fd_ = -1;  // connected, not yet picked up by the receive thread
  // Set by Free until the receive thread has ended; read without the lock before every
  // callback, so none runs once Free has begun.
  std::atomic<bool> stopping_{false};
  bool thread_cleans_up_ = false;  // Free ran on the receive thread, which finishes the job
  std::string client_name_;
  std::thread receiver_;
  std::thread::id receiver_id_;
};

int IpcClient::Init(const IpcClientConfig* config) {
  if (config == nullptr || config->size != sizeof(IpcClientConfig) ||
      config->client_name == nullptr || config->client_name_len == 0 ||
      config->client_name_len > kIpcMaxClientNameSize) {
    return kIpcInvalidArgument;
  }
  std::string name(config->client_name, config->client_name_len);
  if (name.find('\0') != std::string::npos) return kIpcInvalidArgument;

  std::lock_guard<std::mutex> connect_lock(connect_mutex_);
  std::unique_lock<std::mutex> lock(state_mutex_);
  // The receive thread cannot wait for its own end.
  if (stopping_ && std::this_thread::get_id() == receiver_id_) return kIpcNotInitialized;
  // A FreeIpcClient in progress (or made from a callback) is still winding down.
  state_changed_.wait(lock, [this] { return !stopping_; });
  client_name_ = std::move(name);
  on_recv_.store(config->on_recv, std::memory_order_release);
  on_connected_.store(config->on_connected, std::memory_order_release);
  on_disconnected_.store(config->on_disconnected, std::memory_order_release);
  if (!receiver_.joinable()) {
    try {
      receiver_ = std::thread(&IpcClient::ReceiveLoop, this);
      receiver_id_ = receiver_.get_id();
    } catch (const std::system_error& error) {
      Log(std::string("cannot start the receive thread: ") + error.what());
      return kIpcNotInitialized;
    }
  }
  initialized_.store(true, std::memory_order_release);
  return kIpcOk;
}

int IpcClient::OpenTrustedSocket(const std::string& server_name, int* status) {
  const std::string directory = ResolveIpcDirectory();
  const std::string path = IpcSocketPath(directory, server_name);
  sockaddr_un address;
  socklen_t address_length = 0;
  if (path.empty() || !ipc_posix::MakeSocketAddress(path, &address, &address_length)) {
    Log("server name '" + server_name + "' gives no usable socket path in " + directory);
    *status = kIpcInvalidArgument;
    return -1;
  }
  std::string why;
  if (!ipc_posix::IsDirectoryTrusted(directory, &why)) {
    Log("server '" + server_name + "' not trusted: " + why);
    *status = kIpcServerNotTrusted;
    return -1;
  }
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    Log("connect to '" + server_name + "' failed: " + path + ": " + ErrnoText(errno));
    *status = kIpcConnectFailed;
    return -1;
  }
  if (!S_ISSOCK(info.st_mode) || !ipc_posix::IsTrustedUid(info.st_uid)) {
    Log("server '" + server_name + "' not trusted: " + path +
        " is not a socket of this user or root");
    *status = kIpcServerNotTrusted;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log("socket failed: " + ErrnoText(errno));
    *status = kIpcConnectFailed;
    return -1;
  }
  int error = 0;
  if (!ConnectSocket(fd, address, address_length, &error)) {
    Log("connect to '" + server_name + "' failed: " + ErrnoText(error));
    close(fd);
    *status = kIpcConnectFailed;
    return -1;
  }
  uid_t peer_uid = 0;
  if (!ipc_posix::PeerUid(fd, &peer_uid, &why)) {
    Log("server '" + server_name + "' not trusted: " + why);
    close(fd);
    *status = kIpcServerNotTrusted;
    return -1;
  }
  if (!ipc_posix::IsTrustedUid(peer_uid)) {
    Log("server '" + server_name + "' not trusted: it runs as uid " + std::to_string(peer_uid));
    close(fd);
    *status = kIpcServerNotTrusted;
    return -1;
  }
  timeval timeout{kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

int IpcClient::Connect(const char* server_name) {
  if (server_name == nullptr || server_name[0] == '\0') return kIpcInvalidArgument;
  std::lock_guard<std::mutex> connect_lock(connect_mutex_);
  std::string client_name;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!initialized_.load(std::memory_order_acquire) || stopping_) return kIpcNotInitialized;
    client_name = client_name_;
  }
  if (connected_.load(std::memory_order_acquire)) return kIpcOk;

  int status = kIpcOk;
  const int fd = OpenTrustedSocket(server_name, &status);
  if (fd < 0) return status;

  std::lock_guard<std::mutex> write_lock(write_mutex_);
  int error = 0;
  if (ipc_posix::WriteFrame(fd, IpcFrameKind::kHello, client_name.data(), client_name.size(),
                            &error) != ipc_posix::WriteResult::kOk) {
    Log("hello to '" + std::string(server_name) + "' failed: " + ErrnoText(error));
    close(fd);
    return kIpcConnectFailed;
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  fd_ = fd;
  pending_fd_ = fd;
  connected_.store(true, std::memory_order_release);
  state_changed_.notify_all();
  return kIpcOk;
}

int IpcClient::Send(IpcFrameKind kind, const char* data, int size) {
  if (size < 0 || (data == nullptr && size > 0)) return kIpcInvalidArgument;
  if (static_cast<uint32_t>(size) > kIpcMaxPayloadSize) return kIpcTooLarge;
  if (!initialized_.load(std::memory_order_acquire)) return kIpcNotInitialized;
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  if (fd_ < 0 || !connected_.load(std::memory_order_acquire)) return kIpcNotConnected;
  int error = 0;
  const ipc_posix::WriteResult result =
      ipc_posix::WriteFrame(fd_, kind, data, static_cast<size_t>(size), &error);
  if (result == ipc_posix::WriteResult::kOk) return kIpcOk;
  // The stream may now end inside a frame: give the connection up. The receive thread sees
  // the shutdown, closes the socket and reports the loss.
  Log(result == ipc_posix::WriteResult::kWouldBlock
          ? "send timed out, the server does not read; disconnecting"
          : "send failed: " + ErrnoText(error));
  shutdown(fd_, SHUT_RDWR);
  return kIpcSendFailed;
}

void IpcClient::ReceiveLoop() {
  pthread_setname_np(pthread_self(), "zvt_ipc_recv");
  for (;;) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      state_changed_.wait(lock, [this] { return stopping_ || pending_fd_ >= 0; });
      if (stopping_) break;
      fd = pending_fd_;
      pending_fd_ = -1;
    }
    RunSession(fd);
  }
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (thread_cleans_up_) {
    // Free was called from one of our callbacks and could not wait for us: finish it.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_fd_ = -1;
    connected_.store(false, std::memory_order_release);
    thread_cleans_up_ = false;
    stopping_ = false;
    state_changed_.notify_all();
  }
}

void IpcClient::RunSession(int fd) {
  if (IpcStateCallback callback = on_connected_.load(std::memory_order_acquire)) {
    if (!stopping_) callback();
  }

  IpcFrameDecoder decoder;
  std::vector<char> buffer(kReceiveBufferSize);
  std::string reason;
  for (bool open = true; open;) {
    const ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      reason = "receive failed: " + ErrnoText(errno);
      break;
    }
    if (received == 0) {
      reason = decoder.buffered() == 0 ? "server closed the connection"
                                       : "server closed the connection inside a frame (" +
                                             std::to_string(decoder.buffered()) + " bytes pending)";
      break;
    }
    decoder.Append(buffer.data(), static_cast<size_t>(received));
    IpcFrameView frame;
    for (;;) {
      const IpcDecodeResult result = decoder.Next(&frame);
      if (result == IpcDecodeResult::kNeedMore) break;
      if (result == IpcDecodeResult::kTooLarge) {
        reason = "server sent a frame of " + std::to_string(decoder.PendingPayloadSize()) +
                 " bytes, more than the limit of " + std::to_string(kIpcMaxPayloadSize) +
                 "; disconnecting";
        open = false;
        break;
      }
      if (result == IpcDecodeResult::kBadKind || frame.kind != IpcFrameKind::kData) {
        reason = "server sent a frame of a kind it may not send; disconnecting";
        open = false;
        break;
      }
      if (stopping_) break;
      if (IpcRecvCallback callback = on_recv_.load(std::memory_order_acquire)) {
        callback(frame.payload.data(), static_cast<int>(frame.payload.size()));
      }
    }
    // A large frame leaves a large buffer behind; an idle connection should not keep it.
    if (decoder.ReleaseIdleBuffer()) ReleaseFreeHeapMemory();
  }

  // Wake a sender blocked on this socket, then close it under the write lock.
  shutdown(fd, SHUT_RDWR);
  bool stopping = false;
  {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    close(fd);
    if (fd_ == fd) fd_ = -1;
    connected_.store(false, std::memory_order_release);
    stopping = stopping_;
  }
  if (stopping) return;  // FreeIpcClient: no callback after it
  Log(reason);
  if (IpcStateCallback callback = on_disconnected_.load(std::memory_order_acquire)) callback();
}

void IpcClient::Free() {
  std::thread receiver;
  {
    // connect_mutex_ is not held while joining: a callback still running may call
    // ConnectIpcServer, which then fails fast on stopping_ instead of deadlocking.
    std::lock_guard<std::mutex> connect_lock(connect_mutex_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!initialized_.load(std::memory_order_acquire)) return;
    initialized_.store(false, std::memory_order_release);
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    state_changed_.notify_all();
    receiver = std::move(receiver_);
    if (receiver.joinable() && receiver.get_id() == std::this_thread::get_id()) {
      thread_cleans_up_ = true;
      receiver.detach();
      return;
    }
  }
  if (receiver.joinable()) receiver.join();
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (fd_ >= 0) close(fd_);  // handed over but never picked up by the thread
  fd_ = -1;
  pending_fd_ = -1;
  connected_.store(false, std::memory_order_release);
  stopping_ = false;
  state_changed_.notify_all();
}

// Never destroyed: FreeIpcClient may be called from other objects' destructors at exit,
// in any order relative to this one.
IpcClient& Client() {
  static IpcClient* client = new IpcClient();
  return *client;
}

}  // namespace
}  // namespace zvt

void SetLogCallback(IpcLogCallback callback) {
  zvt::g_log_callback.store(callback, std::memory_order_release);
}

int InitIpcClient(const IpcClientConfig* config) { return zvt::Client().Init(config); }

int ConnectIpcServer(const char* server_name) { return zvt::Client().Connect(server_name); }

bool IsIpcClientNeedConnect() { return zvt::Client().NeedConnect(); }

int IpcSendData(const char* data, int len) {
  return zvt::Client().Send(zvt::IpcFrameKind::kData, data, len);
}

int IpcRegData(const char* data, int len) {
  return zvt::Client().Send(zvt::IpcFrameKind::kRegister, data, len);
}

void FreeIpcClient() { zvt::Client().Free(); }
