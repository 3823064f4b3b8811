// The IPC transport on Windows: byte-mode named pipes (IpcPipeName) with overlapped I/O.
//
// The server creates its first pipe instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so nobody
// else can own the name while it listens, refuses remote clients, and gives every instance a
// security descriptor that lets in only this user, SYSTEM and the Administrators. One
// instance always waits in ConnectNamedPipe; each accepted instance keeps one overlapped read
// outstanding and writes through one overlapped write at a time, and the server's thread
// waits for all of their events at once (WaitForMultipleObjects). The client opens the pipe
// with CreateFileW (WaitNamedPipeW while every instance is busy) and reads and writes with
// overlapped calls that a cancel event ends early, so a read can be woken and a write timed.
//
// Trust: the client checks the pipe's owner and the server process
// (GetNamedPipeServerProcessId), the server checks the client process
// (GetNamedPipeClientProcessId): the process's token must carry this process's user, SYSTEM,
// or the enabled Administrators group.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <malloc.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc_transport.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"
#include "zvt/tick_count.h"

namespace zvt {
namespace ipc_transport {
namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr size_t kWriteChunkSize = size_t{64} * 1024;
// Every connection needs up to two wait handles and WaitForMultipleObjects takes at most
// MAXIMUM_WAIT_OBJECTS (64), three of which are the wake event, the listener and standard
// input: a server serves this many clients at a time, later ones wait in WaitNamedPipeW.
constexpr size_t kMaxServerConnections = 30;
// A client that finds every instance busy waits this long per try, for so many tries.
constexpr DWORD kBusyPipeWaitMs = 2000;
constexpr int kBusyPipeTries = 5;

// Names and messages as narrow strings of the ANSI code page, the rule of every narrow string here.
std::string Narrow(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_ACP, 0, text, length, &narrow[0], size, nullptr, nullptr);
  return narrow;
}

std::wstring Widen(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, &wide[0], size);
  return wide;
}

// The system's text for an error code, with the number.
std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Narrow(buffer, static_cast<int>(length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(code) + ")";
}

bool IsEndOfPipe(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  // Gives the handle up without closing it.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

HANDLE NewEvent(bool manual_reset) { return CreateEventW(nullptr, manual_reset, FALSE, nullptr); }

// One GetTokenInformation answer in a buffer of the size it asks for.
bool ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out,
                          std::string* why) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) {
    *why = "cannot read the process token: " + SystemText(GetLastError());
    return false;
  }
  out->assign(size, 0);
  if (!GetTokenInformation(token, kind, out->data(), size, &size)) {
    *why = "cannot read the process token: " + SystemText(GetLastError());
    return false;
  }
  return true;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text) || text == nullptr) return "an unreadable SID";
  std::string result = text;
  LocalFree(text);
  return result;
}

// This process's user, read once.
const std::vector<BYTE>& OwnTokenUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> buffer;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      std::string ignored;
      if (!ReadTokenInformation(token, TokenUser, &buffer, &ignored)) buffer.clear();
      CloseHandle(token);
    }
    return buffer;
  }();
  return user;
}

PSID OwnUserSid() {
  const std::vector<BYTE>& user = OwnTokenUser();
  if (user.empty()) return nullptr;
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// This user, SYSTEM or the Administrators group.
bool IsTrustedSid(PSID sid) {
  PSID own = OwnUserSid();
  return (own != nullptr && EqualSid(sid, own)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The process runs as this user or SYSTEM, or its token has the Administrators group enabled
// (an elevated administrator). `role` names the process in the refusal.
bool ProcessTrusted(ULONG pid, const std::string& role, std::string* why) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) {
    *why = "cannot open the " + role + " process " + std::to_string(pid) + ": " +
           SystemText(GetLastError());
    return false;
  }
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
    *why = "cannot open the token of the " + role + " process " + std::to_string(pid) + ": " +
           SystemText(GetLastError());
    return false;
  }
  OwnedHandle token(raw_token);
  std::vector<BYTE> user;
  if (!ReadTokenInformation(token.get(), TokenUser, &user, why)) return false;
  PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  PSID own = OwnUserSid();
  if ((own != nullptr && EqualSid(user_sid, own)) || IsWellKnownSid(user_sid, WinLocalSystemSid)) {
    return true;
  }
  std::vector<BYTE> groups;
  if (ReadTokenInformation(token.get(), TokenGroups, &groups, why)) {
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      if ((list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 &&
          IsWellKnownSid(list->Groups[i].Sid, WinBuiltinAdministratorsSid)) {
        return true;
      }
    }
  }
  *why = role + " process " + std::to_string(pid) + " runs as " + SidText(user_sid) +
         ", not this user, an administrator or SYSTEM";
  return false;
}

// ----- client -----

class WinClientStream : public ClientStream {
 public:
  WinClientStream(HANDLE pipe, int send_timeout_ms)
      : pipe_(pipe),
        read_event_(NewEvent(true)),
        write_event_(NewEvent(true)),
        cancel_event_(NewEvent(true)),
        send_timeout_ms_(send_timeout_ms) {}

  bool valid() const {
    return read_event_.get() != nullptr && write_event_.get() != nullptr &&
           cancel_event_.get() != nullptr;
  }
  HANDLE pipe() const { return pipe_.get(); }

  IoResult Read(char* buffer, size_t size, int timeout_ms, size_t* received,
                std::string* error) override {
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    for (;;) {
      if (shut_.load(std::memory_order_acquire)) return IoResult::kClosed;
      OVERLAPPED overlapped;
      std::memset(&overlapped, 0, sizeof(overlapped));
      overlapped.hEvent = read_event_.get();
      if (!ReadFile(pipe_.get(), buffer, wanted, nullptr, &overlapped)) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) return Failure(code, error);
      }
      const HANDLE events[2] = {read_event_.get(), cancel_event_.get()};
      const DWORD waited = WaitForMultipleObjects(
          2, events, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
      if (waited != WAIT_OBJECT_0) CancelIoEx(pipe_.get(), &overlapped);
      DWORD count = 0;
      // Waits for the cancellation too: the buffer and the OVERLAPPED must outlive the read.
      if (GetOverlappedResult(pipe_.get(), &overlapped, &count, TRUE)) {
        // Bytes that arrived before the cancel took effect are delivered, never dropped.
        if (count > 0) {
          *received = count;
          return IoResult::kOk;
        }
        if (waited == WAIT_OBJECT_0) continue;  // an empty write by the peer
      } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
        return Failure(GetLastError(), error);
      }
      if (shut_.load(std::memory_order_acquire)) return IoResult::kClosed;
      return IoResult::kWouldBlock;
    }
  }

  IoResult WriteFrame(IpcFrameKind kind, const char* payload, size_t size,
                      std::string* error) override {
    const uint64_t deadline =
        send_timeout_ms_ > 0 ? zvt::GetTickCountMs() + static_cast<uint64_t>(send_timeout_ms_) : 0;
    uint8_t header[kIpcFrameHeaderSize];
    EncodeIpcFrameHeader(kind, static_cast<uint32_t>(size), header);
    if (size <= kWriteChunkSize) {
      // One write for header and payload: small frames are the common case. The buffer is
      // kept between frames (writes are serialised by the caller), so a steady sender does not
      // allocate.
      frame_.assign(reinterpret_cast<const char*>(header), sizeof(header));
      if (size > 0) frame_.append(payload, size);
      return WriteBytes(frame_.data(), frame_.size(), deadline, error);
    }
    const IoResult result =
        WriteBytes(reinterpret_cast<const char*>(header), sizeof(header), deadline, error);
    if (result != IoResult::kOk) return result;
    return WriteBytes(payload, size, deadline, error);
  }

  IoResult WriteAll(const char* data, size_t size, std::string* error) override {
    return WriteBytes(data, size, 0, error);
  }

  void Shutdown() override {
    shut_.store(true, std::memory_order_release);
    SetEvent(cancel_event_.get());
  }

 private:
  IoResult Failure(DWORD code, std::string* error) {
    *error = SystemText(code);
    return IsEndOfPipe(code) ? IoResult::kClosed : IoResult::kFailed;
  }

  // Writes everything, waiting at most until `deadline` (zvt::GetTickCountMs; 0: no limit).
  IoResult WriteBytes(const char* data, size_t size, uint64_t deadline, std::string* error) {
    while (size > 0) {
      if (shut_.load(std::memory_order_acquire)) {
        *error = "the connection is shut down";
        return IoResult::kFailed;
      }
      DWORD wait_ms = INFINITE;
      if (deadline != 0) {
        const uint64_t now = zvt::GetTickCountMs();
        wait_ms = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      }
      OVERLAPPED overlapped;
      std::memset(&overlapped, 0, sizeof(overlapped));
      overlapped.hEvent = write_event_.get();
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
      if (!WriteFile(pipe_.get(), data, chunk, nullptr, &overlapped)) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
          *error = SystemText(code);
          return IoResult::kFailed;
        }
      }
      const HANDLE events[2] = {write_event_.get(), cancel_event_.get()};
      const DWORD waited = WaitForMultipleObjects(2, events, FALSE, wait_ms);
      if (waited != WAIT_OBJECT_0) CancelIoEx(pipe_.get(), &overlapped);
      DWORD count = 0;
      const BOOL done = GetOverlappedResult(pipe_.get(), &overlapped, &count, TRUE);
      const DWORD code = done ? ERROR_SUCCESS : GetLastError();
      data += count;
      size -= count;
      if (size == 0) return IoResult::kOk;
      if (waited == WAIT_TIMEOUT) {
        *error = "the send timed out";
        return IoResult::kWouldBlock;
      }
      if (waited != WAIT_OBJECT_0) {
        *error = "the connection is shut down";
        return IoResult::kFailed;
      }
      if (!done) {
        *error = SystemText(code);
        return IoResult::kFailed;
      }
    }
    return IoResult::kOk;
  }

  OwnedHandle pipe_;
  OwnedHandle read_event_;
  OwnedHandle write_event_;
  OwnedHandle cancel_event_;  // manual reset, set once by Shutdown
  const int send_timeout_ms_;
  std::atomic<bool> shut_{false};
  std::string frame_;  // the last small frame written, at most kWriteChunkSize + header
};

// ----- server -----

class WinServerConnection : public ServerConnection {
 public:
  WinServerConnection(HANDLE pipe, std::shared_ptr<std::atomic<size_t>> count)
      : pipe_(pipe),
        read_event_(NewEvent(true)),
        write_event_(NewEvent(true)),
        read_buffer_(kPipeBufferSize),
        count_(std::move(count)) {
    count_->fetch_add(1);
    std::memset(&read_overlapped_, 0, sizeof(read_overlapped_));
    std::memset(&write_overlapped_, 0, sizeof(write_overlapped_));
    if (read_event_.get() == nullptr || write_event_.get() == nullptr) {
      SetReadEnd(GetLastError());
      write_failed_ = true;
      write_error_ = read_error_;
      return;
    }
    StartRead();
  }

  ~WinServerConnection() override {
    // A write in flight is cancelled (as bytes a socket has not taken are lost); what the
    // pipe buffer holds stays readable for the client after the close.
    if (read_in_flight_ || write_in_flight_) {
      CancelIoEx(pipe_.get(), nullptr);
      DWORD ignored = 0;
      if (read_in_flight_) GetOverlappedResult(pipe_.get(), &read_overlapped_, &ignored, TRUE);
      if (write_in_flight_) GetOverlappedResult(pipe_.get(), &write_overlapped_, &ignored, TRUE);
    }
    pipe_.reset();
    count_->fetch_sub(1);
  }

  IoResult Read(char* buffer, size_t size, size_t* received, std::string* error) override {
    CollectRead();
    if (read_offset_ < read_size_) {
      const size_t count = std::min(size, read_size_ - read_offset_);
      std::memcpy(buffer, read_buffer_.data() + read_offset_, count);
      read_offset_ += count;
      if (read_offset_ == read_size_) {
        read_offset_ = read_size_ = 0;
        StartRead();
      }
      *received = count;
      return IoResult::kOk;
    }
    if (read_ended_) {
      *error = read_error_;
      return read_end_;
    }
    return IoResult::kWouldBlock;
  }

  IoResult Write(const char* data, size_t size, size_t* written, std::string* error) override {
    CollectWrite();
    if (write_failed_) {
      *error = write_error_;
      return IoResult::kFailed;
    }
    if (write_in_flight_) return IoResult::kWouldBlock;
    if (size == 0) {
      *written = 0;
      return IoResult::kOk;
    }
    const size_t chunk = std::min(size, kWriteChunkSize);
    write_buffer_.assign(data, chunk);
    std::memset(&write_overlapped_, 0, sizeof(write_overlapped_));
    write_overlapped_.hEvent = write_event_.get();
    if (!WriteFile(pipe_.get(), write_buffer_.data(), static_cast<DWORD>(chunk), nullptr,
                   &write_overlapped_)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        write_failed_ = true;
        write_error_ = SystemText(code);
        *error = write_error_;
        return IoResult::kFailed;
      }
    }
    // Done or under way: the bytes are the transport's now.
    write_in_flight_ = true;
    *written = chunk;
    return IoResult::kOk;
  }

  bool PeerTrusted(std::string* why) override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &pid)) {
      *why = "cannot read the client process: " + SystemText(GetLastError());
      return false;
    }
    return ProcessTrusted(pid, "client", why);
  }

  // A named pipe cannot be half closed: the client's writes succeed until the server
  // disconnects, so frames written after the last read are lost although WriteFile took them.
  bool StopPeerWrites() override { return false; }

  // For the server's wait: collects finished operations, then says what to wait for.
  HANDLE PendingReadEvent() {
    CollectRead();
    return read_in_flight_ ? read_event_.get() : nullptr;
  }
  HANDLE PendingWriteEvent() {
    CollectWrite();
    return write_in_flight_ ? write_event_.get() : nullptr;
  }
  bool read_ready() {
    CollectRead();
    return !read_in_flight_;
  }
  bool write_ready() {
    CollectWrite();
    return !write_in_flight_;
  }

 private:
  void StartRead() {
    std::memset(&read_overlapped_, 0, sizeof(read_overlapped_));
    read_overlapped_.hEvent = read_event_.get();
    if (ReadFile(pipe_.get(), read_buffer_.data(), static_cast<DWORD>(read_buffer_.size()), nullptr,
                 &read_overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      read_in_flight_ = true;  // finished or not, GetOverlappedResult tells
      return;
    }
    SetReadEnd(GetLastError());
  }

  void SetReadEnd(DWORD code) {
    read_ended_ = true;
    read_end_ = IsEndOfPipe(code) ? IoResult::kClosed : IoResult::kFailed;
    read_error_ = SystemText(code);
  }

  void CollectRead() {
    if (!read_in_flight_) return;
    DWORD count = 0;
    if (GetOverlappedResult(pipe_.get(), &read_overlapped_, &count, FALSE)) {
      read_in_flight_ = false;
      read_size_ = count;
      read_offset_ = 0;
      if (count == 0) StartRead();  // an empty write by the client
      return;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return;
    read_in_flight_ = false;
    SetReadEnd(code);
  }

  void CollectWrite() {
    if (!write_in_flight_) return;
    DWORD count = 0;
    if (GetOverlappedResult(pipe_.get(), &write_overlapped_, &count, FALSE)) {
      write_in_flight_ = false;
      if (count != write_buffer_.size()) {
        write_failed_ = true;
        write_error_ = "short write to the pipe";
      }
      return;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return;
    write_in_flight_ = false;
    write_failed_ = true;
    write_error_ = SystemText(code);
  }

  OwnedHandle pipe_;
  OwnedHandle read_event_;
  OwnedHandle write_event_;
  OVERLAPPED read_overlapped_;
  OVERLAPPED write_overlapped_;
  std::vector<char> read_buffer_;
  size_t read_size_ = 0;    // bytes of the last finished read
  size_t read_offset_ = 0;  // of those, handed out so far
  bool read_in_flight_ = false;
  bool read_ended_ = false;
  IoResult read_end_ = IoResult::kClosed;
  std::string read_error_;
  std::string write_buffer_;
  bool write_in_flight_ = false;
  bool write_failed_ = false;
  std::string write_error_;
  const std::shared_ptr<std::atomic<size_t>> count_;  // the endpoint's open connections
};

// Standard input, read by a thread of its own (console and pipe handles cannot be waited for
// like sockets). The thread hands over one read at a time and signals `ready`.
struct InputState {
  InputState() : ready(NewEvent(true)) {}
  zvt::Mutex mutex;
  zvt::CondVar consumed{&mutex};
  OwnedHandle ready;  // set while data or the end waits to be read
  std::string data ZVT_GUARDED_BY(mutex);
  bool ended ZVT_GUARDED_BY(mutex) = false;
};

void ReadInputLoop(const std::shared_ptr<InputState>& state) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<char> buffer(kPipeBufferSize);
  for (;;) {
    DWORD count = 0;
    const bool ok =
        input != nullptr && input != INVALID_HANDLE_VALUE &&
        ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr);
    // A read of nothing is the end too: a file's end, and under Wine a Unix pipe's (Windows
    // reports a closed pipe as ERROR_BROKEN_PIPE). An empty write into a Windows pipe ends
    // the input as well.
    zvt::MutexLock lock(&state->mutex);
    if (!ok || count == 0) {
      state->ended = true;
      SetEvent(state->ready.get());
      return;
    }
    state->data.assign(buffer.data(), count);
    SetEvent(state->ready.get());
    while (!state->data.empty()) state->consumed.Wait();
  }
}

class WinServerEndpoint : public ServerEndpoint {
 public:
  WinServerEndpoint()
      : wake_event_(NewEvent(false)),
        connect_event_(NewEvent(true)),
        count_(std::make_shared<std::atomic<size_t>>(0)) {
    std::memset(&connect_overlapped_, 0, sizeof(connect_overlapped_));
  }
  ~WinServerEndpoint() override {
    StopListening();
    if (security_ != nullptr) LocalFree(security_);
  }

  bool Listen(const std::string& directory, const std::string& server_name, std::string* endpoint,
              std::string* error) override {
    const std::string name = IpcPipeName(directory, server_name);
    if (name.empty()) {
      *error = "invalid server name or directory";
      return false;
    }
    if (wake_event_.get() == nullptr || connect_event_.get() == nullptr) {
      *error = "cannot create events: " + SystemText(GetLastError());
      return false;
    }
    if (security_ == nullptr && !MakeSecurityDescriptor(error)) return false;
    name_ = Widen(name);
    // FILE_FLAG_FIRST_PIPE_INSTANCE below is what keeps the name ours; asking first also
    // catches a live server where that flag is not enforced. A pipe that exists but has no
    // free instance answers ERROR_SEM_TIMEOUT, one that does not exist ERROR_FILE_NOT_FOUND.
    if (WaitNamedPipeW(name_.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
      *error = "another server is listening on " + name;
      name_.clear();
      return false;
    }
    if (!CreateInstance(true, error)) {
      name_.clear();
      return false;
    }
    listening_ = true;
    *endpoint = name;
    return true;
  }

  void StopListening() override {
    CloseInstance();
    listening_ = false;
    name_.clear();
  }

  bool listening() const override { return listening_; }

  IoResult Accept(std::unique_ptr<ServerConnection>* connection, std::string* error) override {
    if (!listening_ || count_->load() >= kMaxServerConnections) return IoResult::kWouldBlock;
    if (instance_.get() == nullptr && !CreateInstance(false, error)) return IoResult::kFailed;
    if (!instance_connected_) {
      DWORD ignored = 0;
      if (!GetOverlappedResult(instance_.get(), &connect_overlapped_, &ignored, FALSE)) {
        const DWORD code = GetLastError();
        if (code == ERROR_IO_INCOMPLETE) return IoResult::kWouldBlock;
        // The client left before it was accepted: start over with a fresh instance.
        CloseInstance();
        if (!CreateInstance(false, error)) return IoResult::kFailed;
        return IoResult::kWouldBlock;
      }
    }
    *connection = std::make_unique<WinServerConnection>(instance_.release(), count_);
    instance_connected_ = false;
    // The next client's instance. A failure here is reported by the next Accept.
    std::string ignored;
    CreateInstance(false, &ignored);
    return IoResult::kOk;
  }

  bool Wait(bool watch_listener, bool watch_input, std::vector<Watch>* watches, int timeout_ms,
            bool* acceptable, bool* input_ready) override {
    std::vector<HANDLE> handles;
    handles.push_back(wake_event_.get());
    bool ready_now = false;
    const bool listener = watch_listener && listening_ && count_->load() < kMaxServerConnections;
    if (listener) {
      // No instance (creating it failed): Accept is due at once, to try again and report.
      if (instance_.get() == nullptr || instance_connected_) {
        ready_now = true;
      } else {
        handles.push_back(connect_event_.get());
      }
    }
    if (watch_input) {
      if (input_ == nullptr) StartInput();
      if (input_ != nullptr) handles.push_back(input_->ready.get());
    }
    for (Watch& watch : *watches) {
      auto* connection = static_cast<WinServerConnection*>(watch.connection);
      const HANDLE read = connection->PendingReadEvent();
      const HANDLE write = connection->PendingWriteEvent();
      if (read == nullptr) ready_now = true;
      if (write == nullptr && watch.want_write) ready_now = true;
      if (read != nullptr && handles.size() < MAXIMUM_WAIT_OBJECTS) handles.push_back(read);
      if (write != nullptr && handles.size() < MAXIMUM_WAIT_OBJECTS) handles.push_back(write);
    }

    DWORD wait_ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (ready_now) wait_ms = 0;
    const DWORD waited =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait_ms);
    if (waited == WAIT_FAILED) return false;

    if (listener) {
      *acceptable = instance_.get() == nullptr || instance_connected_ ||
                    WaitForSingleObject(connect_event_.get(), 0) == WAIT_OBJECT_0;
    }
    if (watch_input && input_ != nullptr) {
      *input_ready = WaitForSingleObject(input_->ready.get(), 0) == WAIT_OBJECT_0;
    }
    for (Watch& watch : *watches) {
      auto* connection = static_cast<WinServerConnection*>(watch.connection);
      watch.readable = connection->read_ready();
      watch.writable = connection->write_ready();
    }
    return true;
  }

  void Wake() override { SetEvent(wake_event_.get()); }

  IoResult ReadInput(char* buffer, size_t size, size_t* received) override {
    if (input_ == nullptr) return IoResult::kWouldBlock;
    zvt::MutexLock lock(&input_->mutex);
    if (!input_->data.empty()) {
      const size_t count = std::min(size, input_->data.size());
      std::memcpy(buffer, input_->data.data(), count);
      input_->data.erase(0, count);
      if (input_->data.empty()) {
        ResetEvent(input_->ready.get());
        input_->consumed.SignalAll();
      }
      *received = count;
      return IoResult::kOk;
    }
    return input_->ended ? IoResult::kClosed : IoResult::kWouldBlock;
  }

 private:
  // Only this user, SYSTEM and the Administrators may open or add instances of the pipe.
  bool MakeSecurityDescriptor(std::string* error) {
    PSID own = OwnUserSid();
    if (own == nullptr) {
      *error = "cannot read this process's user: " + SystemText(GetLastError());
      return false;
    }
    wchar_t* own_text = nullptr;
    if (!ConvertSidToStringSidW(own, &own_text)) {
      *error = "cannot convert this process's user: " + SystemText(GetLastError());
      return false;
    }
    // The owner is named, not left to the token's default: clients check it.
    const std::wstring sddl =
        std::wstring(L"O:") + own_text + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + own_text + L")";
    LocalFree(own_text);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &security_, nullptr)) {
      *error = "cannot build the pipe's security descriptor: " + SystemText(GetLastError());
      security_ = nullptr;
      return false;
    }
    return true;
  }

  // A new instance waiting for its client. The first one claims the name.
  bool CreateInstance(bool first, std::string* error) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = security_;
    attributes.bInheritHandle = FALSE;
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    const HANDLE pipe =
        CreateNamedPipeW(name_.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                         kPipeBufferSize, kPipeBufferSize, 0, &attributes);
    const std::string name = Narrow(name_.c_str(), static_cast<int>(name_.size()));
    if (pipe == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)) {
        *error = "another server is listening on " + name;
      } else {
        *error = "cannot create the pipe " + name + ": " + SystemText(code);
      }
      return false;
    }
    instance_.reset(pipe);
    instance_connected_ = false;
    std::memset(&connect_overlapped_, 0, sizeof(connect_overlapped_));
    connect_overlapped_.hEvent = connect_event_.get();
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ResetEvent(connect_event_.get());  // still set by the previous instance's client
      if (ConnectNamedPipe(pipe, &connect_overlapped_)) {
        instance_connected_ = true;
        return true;
      }
      code = GetLastError();
      if (code == ERROR_IO_PENDING) return true;
      if (code == ERROR_PIPE_CONNECTED) {
        // A client came between the create and the connect call.
        instance_connected_ = true;
        return true;
      }
      if (code != ERROR_NO_DATA) break;
      // A client came and went before the connect call: free the instance for the next one.
      DisconnectNamedPipe(pipe);
    }
    *error = "cannot wait for clients on " + name + ": " + SystemText(code);
    CloseInstance();
    return false;
  }

  void CloseInstance() {
    if (instance_.get() == nullptr) return;
    if (!instance_connected_) {
      CancelIoEx(instance_.get(), &connect_overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(instance_.get(), &connect_overlapped_, &ignored, TRUE);
    }
    instance_.reset();
    instance_connected_ = false;
  }

  void StartInput() {
    auto state = std::make_shared<InputState>();
    if (state->ready.get() == nullptr) return;
    try {
      // Detached: a blocking read of standard input cannot be interrupted portably, and the
      // thread shares only `state` with the server.
      std::thread(ReadInputLoop, state).detach();
    } catch (const std::system_error&) {
      return;
    }
    input_ = std::move(state);
  }

  OwnedHandle wake_event_;     // auto reset
  OwnedHandle connect_event_;  // manual reset, the waiting instance's ConnectNamedPipe
  std::wstring name_;
  PSECURITY_DESCRIPTOR security_ = nullptr;
  bool listening_ = false;
  OwnedHandle instance_;  // the instance waiting for a client, or null
  bool instance_connected_ = false;
  OVERLAPPED connect_overlapped_;
  std::shared_ptr<InputState> input_;
  const std::shared_ptr<std::atomic<size_t>> count_;
};

}  // namespace

std::unique_ptr<ClientStream> ConnectClient(const std::string& directory,
                                            const std::string& server_name, bool check_trust,
                                            int send_timeout_ms, ConnectFailure* failure,
                                            std::string* why) {
  const std::string name = IpcPipeName(directory, server_name);
  if (name.empty()) {
    *why = "server name '" + server_name + "' gives no usable pipe name";
    *failure = ConnectFailure::kInvalidName;
    return nullptr;
  }
  const std::wstring wide = Widen(name);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    // SECURITY_IDENTIFICATION: the server may learn who we are, never act as us.
    pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_BUSY && attempt < kBusyPipeTries) {
      WaitNamedPipeW(wide.c_str(), kBusyPipeWaitMs);
      continue;
    }
    *why = "connect to '" + server_name + "' failed: " + name + ": " + SystemText(code);
    *failure = ConnectFailure::kFailed;
    return nullptr;
  }
  auto stream = std::make_unique<WinClientStream>(pipe, send_timeout_ms);  // owns the handle
  if (!stream->valid()) {
    *why = "cannot create events: " + SystemText(GetLastError());
    *failure = ConnectFailure::kFailed;
    return nullptr;
  }
  if (check_trust) {
    std::string reason;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS || owner == nullptr) {
      reason = "cannot read the owner of " + name + ": " + SystemText(code);
    } else if (!IsTrustedSid(owner)) {
      reason =
          name + " belongs to " + SidText(owner) + ", not this user, the administrators or SYSTEM";
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    ULONG pid = 0;
    if (reason.empty() && !GetNamedPipeServerProcessId(pipe, &pid)) {
      reason = "cannot read the server process: " + SystemText(GetLastError());
    }
    if (reason.empty() && !ProcessTrusted(pid, "server", &reason)) {
      reason = "its " + reason;
    }
    if (!reason.empty()) {
      *why = "server '" + server_name + "' not trusted: " + reason;
      *failure = ConnectFailure::kNotTrusted;
      return nullptr;
    }
  }
  *failure = ConnectFailure::kNone;
  return stream;
}

std::unique_ptr<ServerEndpoint> CreateServerEndpoint() {
  return std::make_unique<WinServerEndpoint>();
}

void ReleaseFreeHeapMemory() {
  // The C runtime's heap gives its free blocks back to the system on request.
  _heapmin();
}

void NameReceiveThread() {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), L"zvt_ipc_recv");
}

}  // namespace ipc_transport
}  // namespace zvt
