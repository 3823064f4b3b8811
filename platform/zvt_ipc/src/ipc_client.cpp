// The IPC client library, on the transport of ipc_transport.h (a Unix domain stream socket
// on POSIX, a named pipe on Windows).
//
// One process-wide client. ConnectIpcServer does the connect, the trust checks and the
// hello on the caller's thread, then hands the stream to the receive thread, which owns it
// from then on: it reads frames, calls the callbacks, and on the end of the stream (or a
// protocol violation) closes it and reports the loss. Senders write whole frames under one
// lock; the receive thread only closes the stream while holding that lock, so a sender never
// writes to a stream that has been closed.
#include "zvt/ipc_client.h"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc_transport.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/ipc_frame.h"
#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace {

using ipc_transport::ClientStream;
using ipc_transport::IoResult;

constexpr size_t kReceiveBufferSize = size_t{64} * 1024;
// A frame write that cannot progress for this long (the server stopped reading) ends the
// connection instead of blocking the sending thread for good.
constexpr int kSendTimeoutMs = 10 * 1000;

std::atomic<IpcLogCallback> g_log_callback{nullptr};

void Log(const std::string& line) {
  IpcLogCallback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) callback(("zvt_ipc: " + line).c_str());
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
  void RunSession(std::shared_ptr<ClientStream> stream);
  // stream_ read under the state lock alone, which is enough: it is changed only with both
  // locks held. The analysis knows stream_ by the write lock only.
  ClientStream* StreamUnderStateLock() const
      ZVT_REQUIRES(state_mutex_) ZVT_NO_THREAD_SAFETY_ANALYSIS {
    return stream_.get();
  }

  // Callbacks: replaced by Init while the receive thread may be reading them.
  std::atomic<IpcRecvCallback> on_recv_{nullptr};
  std::atomic<IpcStateCallback> on_connected_{nullptr};
  std::atomic<IpcStateCallback> on_disconnected_{nullptr};
  std::atomic<bool> initialized_{false};
  // True from a successful connect until the receive thread has closed that socket.
  std::atomic<bool> connected_{false};

  // Serialises Init, Connect and Free with each other.
  Mutex connect_mutex_;
  // Held for the whole of one frame write. stream_ is changed only with both write_mutex_
  // and state_mutex_ held, so either lock is enough to read it; the analysis is told about
  // the write lock, and the one read under the state lock alone (Free) holds both anyway.
  Mutex write_mutex_;
  Mutex state_mutex_;
  CondVar state_changed_{&state_mutex_};
  std::shared_ptr<ClientStream> stream_ ZVT_GUARDED_BY(write_mutex_);  // null when none
  // Connected, not yet picked up by the receive thread.
  std::shared_ptr<ClientStream> pending_ ZVT_GUARDED_BY(state_mutex_);
  // Set by Free until the receive thread has ended; read without the lock before every
  // callback, so none runs once Free has begun.
  std::atomic<bool> stopping_{false};
  // Free ran on the receive thread, which finishes the job.
  bool thread_cleans_up_ ZVT_GUARDED_BY(state_mutex_) = false;
  std::string client_name_ ZVT_GUARDED_BY(state_mutex_);
  std::thread receiver_ ZVT_GUARDED_BY(connect_mutex_);
  std::thread::id receiver_id_ ZVT_GUARDED_BY(state_mutex_);
};

int IpcClient::Init(const IpcClientConfig* config) {
  if (config == nullptr || config->size != sizeof(IpcClientConfig) ||
      config->client_name == nullptr || config->client_name_len == 0 ||
      config->client_name_len > kIpcMaxClientNameSize) {
    return kIpcInvalidArgument;
  }
  std::string name(config->client_name, config->client_name_len);
  if (name.find('\0') != std::string::npos) return kIpcInvalidArgument;

  MutexLock connect_lock(&connect_mutex_);
  MutexLock lock(&state_mutex_);
  // The receive thread cannot wait for its own end.
  if (stopping_ && std::this_thread::get_id() == receiver_id_) return kIpcNotInitialized;
  // A FreeIpcClient in progress (or made from a callback) is still winding down.
  while (stopping_) state_changed_.Wait();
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

int IpcClient::Connect(const char* server_name) {
  if (server_name == nullptr || server_name[0] == '\0') return kIpcInvalidArgument;
  MutexLock connect_lock(&connect_mutex_);
  std::string client_name;
  {
    MutexLock lock(&state_mutex_);
    if (!initialized_.load(std::memory_order_acquire) || stopping_) return kIpcNotInitialized;
    client_name = client_name_;
  }
  if (connected_.load(std::memory_order_acquire)) return kIpcOk;

  ipc_transport::ConnectFailure failure = ipc_transport::ConnectFailure::kNone;
  std::string why;
  std::shared_ptr<ClientStream> stream = ipc_transport::ConnectClient(
      ResolveIpcDirectory(), server_name, true, kSendTimeoutMs, &failure, &why);
  if (stream == nullptr) {
    Log(why);
    switch (failure) {
      case ipc_transport::ConnectFailure::kInvalidName:
        return kIpcInvalidArgument;
      case ipc_transport::ConnectFailure::kNotTrusted:
        return kIpcServerNotTrusted;
      default:
        return kIpcConnectFailed;
    }
  }

  MutexLock write_lock(&write_mutex_);
  std::string error;
  if (stream->WriteFrame(IpcFrameKind::kHello, client_name.data(), client_name.size(), &error) !=
      IoResult::kOk) {
    Log("hello to '" + std::string(server_name) + "' failed: " + error);
    return kIpcConnectFailed;
  }
  MutexLock lock(&state_mutex_);
  stream_ = stream;
  pending_ = std::move(stream);
  connected_.store(true, std::memory_order_release);
  state_changed_.SignalAll();
  return kIpcOk;
}

int IpcClient::Send(IpcFrameKind kind, const char* data, int size) {
  if (size < 0 || (data == nullptr && size > 0)) return kIpcInvalidArgument;
  if (static_cast<uint32_t>(size) > kIpcMaxPayloadSize) return kIpcTooLarge;
  if (!initialized_.load(std::memory_order_acquire)) return kIpcNotInitialized;
  MutexLock write_lock(&write_mutex_);
  if (stream_ == nullptr || !connected_.load(std::memory_order_acquire)) return kIpcNotConnected;
  std::string error;
  const IoResult result = stream_->WriteFrame(kind, data, static_cast<size_t>(size), &error);
  if (result == IoResult::kOk) return kIpcOk;
  // The stream may now end inside a frame: give the connection up. The receive thread sees
  // the shutdown, closes the stream and reports the loss.
  Log(result == IoResult::kWouldBlock ? "send timed out, the server does not read; disconnecting"
                                      : "send failed: " + error);
  stream_->Shutdown();
  return kIpcSendFailed;
}

void IpcClient::ReceiveLoop() {
  ipc_transport::NameReceiveThread();
  for (;;) {
    std::shared_ptr<ClientStream> stream;
    {
      MutexLock lock(&state_mutex_);
      while (!stopping_ && pending_ == nullptr) state_changed_.Wait();
      if (stopping_) break;
      stream = std::move(pending_);
      pending_.reset();
    }
    RunSession(std::move(stream));
  }
  MutexLock write_lock(&write_mutex_);
  MutexLock lock(&state_mutex_);
  if (thread_cleans_up_) {
    // Free was called from one of our callbacks and could not wait for us: finish it.
    stream_.reset();
    pending_.reset();
    connected_.store(false, std::memory_order_release);
    thread_cleans_up_ = false;
    stopping_ = false;
    state_changed_.SignalAll();
  }
}

void IpcClient::RunSession(std::shared_ptr<ClientStream> stream) {
  if (IpcStateCallback callback = on_connected_.load(std::memory_order_acquire)) {
    if (!stopping_) callback();
  }

  IpcFrameDecoder decoder;
  std::vector<char> buffer(kReceiveBufferSize);
  std::string reason;
  for (bool open = true; open;) {
    size_t received = 0;
    std::string error;
    const IoResult read = stream->Read(buffer.data(), buffer.size(), -1, &received, &error);
    if (read == IoResult::kWouldBlock) continue;
    if (read == IoResult::kFailed || read == IoResult::kReset) {
      reason = "receive failed: " + error;
      break;
    }
    if (read == IoResult::kClosed) {
      reason = decoder.buffered() == 0 ? "server closed the connection"
                                       : "server closed the connection inside a frame (" +
                                             std::to_string(decoder.buffered()) + " bytes pending)";
      break;
    }
    decoder.Append(buffer.data(), received);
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
    if (decoder.ReleaseIdleBuffer()) ipc_transport::ReleaseFreeHeapMemory();
  }

  // Wake a sender blocked on this stream, then close it under the write lock.
  stream->Shutdown();
  bool stopping = false;
  {
    MutexLock write_lock(&write_mutex_);
    MutexLock lock(&state_mutex_);
    if (stream_ == stream) stream_.reset();
    stream.reset();  // the last reference: closes it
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
    MutexLock connect_lock(&connect_mutex_);
    MutexLock lock(&state_mutex_);
    if (!initialized_.load(std::memory_order_acquire)) return;
    initialized_.store(false, std::memory_order_release);
    stopping_ = true;
    if (ClientStream* stream = StreamUnderStateLock()) stream->Shutdown();
    state_changed_.SignalAll();
    receiver = std::move(receiver_);
    if (receiver.joinable() && receiver.get_id() == std::this_thread::get_id()) {
      thread_cleans_up_ = true;
      receiver.detach();
      return;
    }
  }
  if (receiver.joinable()) receiver.join();
  MutexLock write_lock(&write_mutex_);
  MutexLock lock(&state_mutex_);
  stream_.reset();  // handed over but never picked up by the thread
  pending_.reset();
  connected_.store(false, std::memory_order_release);
  stopping_ = false;
  state_changed_.SignalAll();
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
