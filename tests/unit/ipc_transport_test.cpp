// The IPC client library against an in-process IpcServer over a real Unix socket in a
// private temporary directory (a named pipe of that directory's family on Windows): hello,
// data both ways, concurrent senders, protocol violations on either side, drop and reconnect,
// trust checks, endpoint naming.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zvt/ipc_client.h"
#include "zvt/ipc_endpoint.h"
#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/ipc_testing.h"

namespace zvt {
namespace {

namespace fs = std::filesystem;

constexpr char kServerName[] = "Test-<Guid(0000)>";
constexpr char kClientName[] = "unit<client>";
// Only a guard against a hung test; no test depends on how fast anything happens.
constexpr auto kPatience = std::chrono::seconds(20);

template <typename Predicate>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               Predicate predicate) {
  return changed.wait_for(lock, kPatience, predicate);
}

// What the client library's plain-function callbacks report.
struct ClientEvents {
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  int disconnected = 0;
  std::vector<std::string> received;
  std::vector<std::string> log;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    connected = disconnected = 0;
    received.clear();
    log.clear();
  }
  template <typename Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return WaitUntil(changed, lock, [&] { return predicate(*this); });
  }
  std::string LogText() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (const std::string& line : log) text += line + "\n";
    return text;
  }
  bool LogContains(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : log) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

ClientEvents g_client;

// What OnRecv does besides recording, to test calls back into the library from its thread.
enum class RecvAction { kNone, kEcho, kFree };
std::atomic<RecvAction> g_recv_action{RecvAction::kNone};

void OnRecv(const char* data, int len) {
  {
    std::lock_guard<std::mutex> lock(g_client.mutex);
    g_client.received.emplace_back(data, static_cast<size_t>(len));
    g_client.changed.notify_all();
  }
  switch (g_recv_action.load()) {
    case RecvAction::kEcho:
      IpcSendData(data, len);
      break;
    case RecvAction::kFree:
      FreeIpcClient();
      break;
    case RecvAction::kNone:
      break;
  }
}
void OnConnected() {
  std::lock_guard<std::mutex> lock(g_client.mutex);
  ++g_client.connected;
  g_client.changed.notify_all();
}
void OnDisconnected() {
  std::lock_guard<std::mutex> lock(g_client.mutex);
  ++g_client.disconnected;
  g_client.changed.notify_all();
}
void OnLog(const char* line) {
  std::lock_guard<std::mutex> lock(g_client.mutex);
  g_client.log.emplace_back(line);
  g_client.changed.notify_all();
}

struct ServerEvent {
  enum Kind { kHello, kData, kRegister, kDisconnect } kind;
  IpcConnectionId id;
  std::string text;  // client name, payload or disconnect reason
};

// An IpcServer on its own thread. Every call into the server after Start runs on that
// thread (through Run), as IpcServer requires.
class ServerThread : public IpcServerHandler {
 public:
  ServerThread() : server_(this) {}
  ~ServerThread() override { Stop(); }

  bool Start(const std::string& directory) {
    std::string error;
    if (!server_.Listen(directory, kServerName, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    Run([this](IpcServer&) { stopping_ = true; });
    thread_.join();
  }

  // Runs `task` on the server thread and waits for it.
  void Run(std::function<void(IpcServer&)> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    const size_t ticket = ++tasks_queued_;
    server_.Wake();
    WaitUntil(changed_, lock, [&] { return tasks_done_ >= ticket; });
  }

  template <typename Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return WaitUntil(changed_, lock, [&] { return predicate(events_); });
  }

  std::vector<ServerEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Id of the latest connection that said hello (0 when none).
  IpcConnectionId LastHello() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == ServerEvent::kHello) return it->id;
    }
    return 0;
  }

  void OnHello(IpcConnectionId id, const std::string& client_name) override {
    Record({ServerEvent::kHello, id, client_name});
  }
  void OnFrame(IpcConnectionId id, IpcFrameKind kind, std::string_view payload) override {
    Record({kind == IpcFrameKind::kData ? ServerEvent::kData : ServerEvent::kRegister, id,
            std::string(payload)});
  }
  void OnDisconnect(IpcConnectionId id, const std::string&, const std::string& reason) override {
    Record({ServerEvent::kDisconnect, id, reason});
  }

 private:
  void Record(ServerEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  void Loop() {
    while (!stopping_) {
      server_.PollOnce(1000);
      std::unique_lock<std::mutex> lock(mutex_);
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task(server_);
        lock.lock();
        ++tasks_done_;
        changed_.notify_all();
      }
    }
    server_.Close();
  }

  IpcServer server_;  // used on the server thread only, once started
  std::thread thread_;
  bool stopping_ = false;  // server thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerEvent> events_;
  std::deque<std::function<void(IpcServer&)>> tasks_;
  size_t tasks_queued_ = 0;
  size_t tasks_done_ = 0;
};

size_t Count(const std::vector<ServerEvent>& events, ServerEvent::Kind kind) {
  size_t count = 0;
  for (const ServerEvent& event : events) count += event.kind == kind;
  return count;
}

std::string Header(uint32_t size, uint8_t kind) {
  return std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                     static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24),
                     static_cast<char>(kind)};
}

class IpcTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    directory_ = fs::temp_directory_path() / ("orvane-ipc-test-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(directory_));
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);
#if defined(_WIN32)
    _putenv_s("ORVANE_IPC_DIR", directory_.string().c_str());
#else
    setenv("ORVANE_IPC_DIR", directory_.c_str(), 1);
#endif
    g_client.Reset();
    g_recv_action = RecvAction::kNone;
    SetLogCallback(&OnLog);
    ASSERT_EQ(InitIpcClient(&Config()), kIpcOk);
    ASSERT_TRUE(server_.Start(directory_.string()));
  }

  void TearDown() override {
    FreeIpcClient();
    server_.Stop();
    SetLogCallback(nullptr);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  static const IpcClientConfig& Config() {
    static IpcClientConfig config = [] {
      IpcClientConfig c = {};
      c.size = sizeof(IpcClientConfig);
      c.client_name = kClientName;
      c.client_name_len = sizeof(kClientName) - 1;
      c.on_recv = &OnRecv;
      c.on_disconnected = &OnDisconnected;
      c.on_connected = &OnConnected;
      return c;
    }();
    return config;
  }

  // Connects and waits until both sides have seen the connection.
  void ConnectAndWait() {
    const size_t hellos = Count(server_.Events(), ServerEvent::kHello);
    int connects = 0;
    {
      std::lock_guard<std::mutex> lock(g_client.mutex);
      connects = g_client.connected;
    }
    ASSERT_EQ(ConnectIpcServer(kServerName), kIpcOk) << g_client.LogText();
    ASSERT_TRUE(server_.Wait([&](const std::vector<ServerEvent>& events) {
      return Count(events, ServerEvent::kHello) > hellos;
    }));
    ASSERT_TRUE(g_client.Wait([&](ClientEvents& c) { return c.connected > connects; }));
  }

  fs::path directory_;
  ServerThread server_;
};

TEST_F(IpcTransportTest, HelloThenFramesBothWays) {
  EXPECT_TRUE(IsIpcClientNeedConnect());
  ConnectAndWait();
  EXPECT_FALSE(IsIpcClientNeedConnect());
  EXPECT_EQ(ConnectIpcServer(kServerName), kIpcOk) << "connect while connected";

  const std::string envelope = R"({"type":"t","data":{"k":1}})";
  const std::string registration = R"({"is_black":false,"is_reg":true})";
  const std::string largest(kIpcMaxPayloadSize, 'x');
  EXPECT_EQ(IpcSendData(envelope.data(), static_cast<int>(envelope.size())), kIpcOk);
  EXPECT_EQ(IpcRegData(registration.data(), static_cast<int>(registration.size())), kIpcOk);
  EXPECT_EQ(IpcSendData("", 0), kIpcOk);
  EXPECT_EQ(IpcSendData(largest.data(), static_cast<int>(largest.size())), kIpcOk);
  ASSERT_TRUE(
      server_.Wait([](const std::vector<ServerEvent>& events) { return events.size() >= 5; }));
  const std::vector<ServerEvent> events = server_.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, ServerEvent::kHello);
  EXPECT_EQ(events[0].text, kClientName);
  EXPECT_EQ(events[1].kind, ServerEvent::kData);
  EXPECT_EQ(events[1].text, envelope);
  EXPECT_EQ(events[2].kind, ServerEvent::kRegister);
  EXPECT_EQ(events[2].text, registration);
  EXPECT_EQ(events[3].text, "");
  EXPECT_TRUE(events[4].text == largest) << "16 MiB frame arrived damaged";

  const IpcConnectionId id = events[0].id;
  server_.Run([&](IpcServer& server) {
    EXPECT_TRUE(server.Send(id, envelope.data(), envelope.size()));
    EXPECT_TRUE(server.Send(id, largest.data(), largest.size()));
  });
  ASSERT_TRUE(g_client.Wait([](ClientEvents& c) { return c.received.size() >= 2; }));
  std::lock_guard<std::mutex> lock(g_client.mutex);
  EXPECT_EQ(g_client.received[0], envelope);
  EXPECT_TRUE(g_client.received[1] == largest);
  EXPECT_EQ(g_client.disconnected, 0);
}

TEST_F(IpcTransportTest, RefusesBadArguments) {
  const std::string too_large(kIpcMaxPayloadSize + 1, 'x');
  EXPECT_EQ(IpcSendData("x", 1), kIpcNotConnected);
  ConnectAndWait();
  EXPECT_EQ(IpcSendData(too_large.data(), static_cast<int>(too_large.size())), kIpcTooLarge);
  EXPECT_EQ(IpcRegData(too_large.data(), static_cast<int>(too_large.size())), kIpcTooLarge);
  EXPECT_EQ(IpcSendData("x", -1), kIpcInvalidArgument);
  EXPECT_EQ(IpcSendData(nullptr, 3), kIpcInvalidArgument);
  EXPECT_EQ(ConnectIpcServer(nullptr), kIpcInvalidArgument);

  IpcClientConfig wrong_size = Config();
  wrong_size.size = 26 + 1;
  EXPECT_EQ(InitIpcClient(&wrong_size), kIpcInvalidArgument);
  IpcClientConfig no_name = Config();
  no_name.client_name_len = 0;
  EXPECT_EQ(InitIpcClient(&no_name), kIpcInvalidArgument);

  // A refused frame is not a protocol violation: the connection stays usable.
  EXPECT_EQ(IpcSendData("ok", 2), kIpcOk);
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kData) == 1;
  }));
  EXPECT_FALSE(IsIpcClientNeedConnect());

  FreeIpcClient();
  EXPECT_EQ(ConnectIpcServer(kServerName), kIpcNotInitialized);
  EXPECT_EQ(IpcSendData("x", 1), kIpcNotInitialized);
  EXPECT_TRUE(IsIpcClientNeedConnect());
}

TEST_F(IpcTransportTest, ConcurrentSendersLoseAndMixNothing) {
  ConnectAndWait();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  // Sizes vary, and every 50th message is far larger than a socket buffer, so frames are
  // written in several pieces while other threads wait to write theirs.
  auto payload = [](int thread, int sequence) {
    const size_t size =
        sequence % 50 == 7 ? 300000 : 20 + (thread * 7919 + sequence * 104729) % 4000;
    std::string text = std::to_string(thread) + ":" + std::to_string(sequence) + ":";
    while (text.size() < size) text.push_back(static_cast<char>('a' + (text.size() + thread) % 26));
    return text;
  };
  std::vector<std::thread> senders;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int s = 0; s < kPerThread; ++s) {
        const std::string text = payload(t, s);
        failures[t] += IpcSendData(text.data(), static_cast<int>(text.size())) != kIpcOk;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  ASSERT_TRUE(server_.Wait([&](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kData) >= kThreads * kPerThread;
  }));
  std::vector<int> next_sequence(kThreads, 0);
  size_t damaged = 0;
  for (const ServerEvent& event : server_.Events()) {
    if (event.kind != ServerEvent::kData) continue;
    const int thread = std::atoi(event.text.c_str());
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << event.text.substr(0, 40);
    const int sequence = next_sequence[thread]++;
    damaged += event.text != payload(thread, sequence);
  }
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(next_sequence, std::vector<int>(kThreads, kPerThread));
}

// Malformed streams from the server: each must end the connection cleanly with a log line,
// and the client must be ready to connect again.
TEST_F(IpcTransportTest, ServerViolationDisconnectsClient) {
  struct Case {
    const char* name;
    std::string bytes;
    bool then_drop;
    const char* log_fragment;
  };
  const std::vector<Case> cases = {
      {"oversized frame", Header(kIpcMaxPayloadSize + 1, 2), false, "more than the limit"},
      {"hello from the server", Header(1, 1) + "x", false, "may not send"},
      {"registration from the server", Header(0, 3), false, "may not send"},
      {"unknown kind", Header(0, 9), false, "may not send"},
      {"truncated frame", Header(100, 2) + "only part", true, "inside a frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_client.Reset();
    ConnectAndWait();
    const IpcConnectionId id = server_.LastHello();
    server_.Run([&](IpcServer& server) {
      server.SendRawForTesting(id, c.bytes);
      if (c.then_drop) server.Drop(id, "test");
    });
    ASSERT_TRUE(g_client.Wait([](ClientEvents& e) { return e.disconnected == 1; }));
    EXPECT_TRUE(IsIpcClientNeedConnect());
    EXPECT_TRUE(g_client.LogContains(c.log_fragment));
    EXPECT_EQ(IpcSendData("x", 1), kIpcNotConnected);
    std::lock_guard<std::mutex> lock(g_client.mutex);
    EXPECT_TRUE(g_client.received.empty());
  }
}

// Malformed streams from a client: the server closes that connection and reports why.
TEST_F(IpcTransportTest, ClientViolationIsDroppedByServer) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason_fragment;
  };
  const std::vector<Case> cases = {
      {"data before hello", Header(2, 2) + "{}", "not a hello"},
      {"empty client name", Header(0, 1), "invalid client name"},
      {"second hello", Header(1, 1) + "a" + Header(1, 1) + "b", "second hello"},
      {"oversized frame", Header(1, 1) + "a" + Header(kIpcMaxPayloadSize + 1, 2), "exceeds"},
      {"unknown kind", Header(1, 1) + "a" + Header(0, 200), "unknown frame kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpcRawConnectionForTesting raw;
    ASSERT_TRUE(raw.Connect(kServerName));
    const size_t before = Count(server_.Events(), ServerEvent::kDisconnect);
    ASSERT_TRUE(raw.Write(c.bytes));
    EXPECT_TRUE(raw.WaitForClose(20000));
    ASSERT_TRUE(server_.Wait([&](const std::vector<ServerEvent>& events) {
      return Count(events, ServerEvent::kDisconnect) > before;
    }));
    EXPECT_NE(server_.Events().back().text.find(c.reason_fragment), std::string::npos)
        << server_.Events().back().text;
  }
}

TEST_F(IpcTransportTest, ReconnectsAfterDropAndAfterServerRestart) {
  ConnectAndWait();
  const IpcConnectionId first = server_.LastHello();
  server_.Run([&](IpcServer& server) { server.Drop(first, "test drop"); });
  ASSERT_TRUE(g_client.Wait([](ClientEvents& c) { return c.disconnected == 1; }));
  EXPECT_TRUE(IsIpcClientNeedConnect());
  EXPECT_EQ(IpcSendData("x", 1), kIpcNotConnected);

  ConnectAndWait();
  EXPECT_FALSE(IsIpcClientNeedConnect());
  EXPECT_EQ(IpcSendData("again", 5), kIpcOk);
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kData) == 1;
  }));
  EXPECT_NE(server_.LastHello(), first);
  EXPECT_EQ(server_.Events().back().text, "again");

  // The agent goes away: connecting fails until it listens again.
  server_.Stop();
  ASSERT_TRUE(g_client.Wait([](ClientEvents& c) { return c.disconnected == 2; }));
  EXPECT_EQ(ConnectIpcServer(kServerName), kIpcConnectFailed);
  EXPECT_TRUE(IsIpcClientNeedConnect());
  ASSERT_TRUE(server_.Start(directory_.string()));
  ConnectAndWait();
  std::lock_guard<std::mutex> lock(g_client.mutex);
  EXPECT_EQ(g_client.connected, 3);
  EXPECT_EQ(g_client.disconnected, 2);
}

// Frames the client wrote but the server had not read yet: a draining drop hands every one
// to the handler before the disconnect, and the client's writes after it fail, so no frame
// whose write succeeded is lost. (Drop alone would discard the unread frames.)
TEST_F(IpcTransportTest, DrainingDropDeliversUnreadFramesAndRefusesLaterOnes) {
  ConnectAndWait();
  const IpcConnectionId id = server_.LastHello();
  constexpr int kFrames = 20;
  int later_send = kIpcOk;
  // On the server thread, so that nothing is read between the writes and the drop.
  server_.Run([&](IpcServer& server) {
    for (int i = 0; i < kFrames; ++i) {
      const std::string text = "frame " + std::to_string(i);
      ASSERT_EQ(IpcSendData(text.data(), static_cast<int>(text.size())), kIpcOk);
    }
    server.DrainAndDrop(id, "drained");
    later_send = IpcSendData("late", 4);
  });
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kDisconnect) == 1;
  }));
  std::vector<std::string> data;
  for (const ServerEvent& event : server_.Events()) {
    if (event.kind == ServerEvent::kData) data.push_back(event.text);
  }
  EXPECT_EQ(server_.Events().back().kind, ServerEvent::kDisconnect);
  EXPECT_EQ(server_.Events().back().text, "drained");
  std::vector<std::string> expected;
  for (int i = 0; i < kFrames; ++i) expected.push_back("frame " + std::to_string(i));
  EXPECT_EQ(data, expected);
  EXPECT_NE(later_send, kIpcOk) << "a write after the drop must fail";
  ASSERT_TRUE(g_client.Wait([](ClientEvents& c) { return c.disconnected == 1; }));
}

TEST_F(IpcTransportTest, FreeClosesWithoutFurtherCallbacks) {
  ConnectAndWait();
  FreeIpcClient();
  EXPECT_TRUE(IsIpcClientNeedConnect());
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kDisconnect) == 1;
  }));
  std::lock_guard<std::mutex> lock(g_client.mutex);
  EXPECT_EQ(g_client.disconnected, 0);
}

// The receive thread may send, and may even free the client, from inside a callback: no
// deadlock, no callback after the free, and the library can be set up again afterwards.
TEST_F(IpcTransportTest, CallbacksMayCallIntoTheLibrary) {
  ConnectAndWait();
  const IpcConnectionId id = server_.LastHello();
  g_recv_action = RecvAction::kEcho;
  server_.Run([&](IpcServer& server) { server.Send(id, "ping", 4); });
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kData) == 1;
  }));
  EXPECT_EQ(server_.Events().back().text, "ping");

  g_recv_action = RecvAction::kFree;
  server_.Run([&](IpcServer& server) {
    server.Send(id, "first", 5);
    server.Send(id, "second", 6);
  });
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kDisconnect) == 1;
  }));
  g_recv_action = RecvAction::kNone;
  {
    std::lock_guard<std::mutex> lock(g_client.mutex);
    EXPECT_EQ(g_client.received, (std::vector<std::string>{"ping", "first"}));
    EXPECT_EQ(g_client.disconnected, 0);
  }
  ASSERT_EQ(InitIpcClient(&Config()), kIpcOk);
  ConnectAndWait();
}

TEST_F(IpcTransportTest, RefusesUntrustedSocketDirectory) {
#if defined(_WIN32)
  GTEST_SKIP() << "named pipes live in no directory; the pipe's owner and descriptor are "
                  "checked instead (ForeignOwnedPipeIsRefused, PipeAdmitsOnlyUserSystemAdmins)";
#endif
  fs::permissions(directory_, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(ConnectIpcServer(kServerName), kIpcServerNotTrusted);
  EXPECT_TRUE(IsIpcClientNeedConnect());
  EXPECT_TRUE(g_client.LogContains("not trusted"));
  EXPECT_TRUE(g_client.LogContains("writable by group or others"));

  // A second server refuses to listen there as well.
  class Ignore : public IpcServerHandler {
    void OnHello(IpcConnectionId, const std::string&) override {}
    void OnFrame(IpcConnectionId, IpcFrameKind, std::string_view) override {}
    void OnDisconnect(IpcConnectionId, const std::string&, const std::string&) override {}
  } ignore;
  IpcServer other(&ignore);
  std::string error;
  EXPECT_FALSE(other.Listen(directory_.string(), "other", &error));
  EXPECT_NE(error.find("writable by group or others"), std::string::npos) << error;

  fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);
  ConnectAndWait();
  EXPECT_EQ(Count(server_.Events(), ServerEvent::kHello), 1u);
}

// A peer that goes away inside a frame, and a second server under a taken name.
TEST_F(IpcTransportTest, ClientGoneInsideFrameAndSecondServerRefused) {
  {
    IpcRawConnectionForTesting raw;
    ASSERT_TRUE(raw.Connect(kServerName));
    ASSERT_TRUE(raw.Write(Header(1, 1) + "a" + Header(1000, 2) + "partial"));
    ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
      return Count(events, ServerEvent::kHello) == 1;
    }));
  }
  ASSERT_TRUE(server_.Wait([](const std::vector<ServerEvent>& events) {
    return Count(events, ServerEvent::kDisconnect) == 1;
  }));
  EXPECT_NE(server_.Events().back().text.find("inside a frame (12 bytes pending)"),
            std::string::npos)
      << server_.Events().back().text;

  class Ignore : public IpcServerHandler {
    void OnHello(IpcConnectionId, const std::string&) override {}
    void OnFrame(IpcConnectionId, IpcFrameKind, std::string_view) override {}
    void OnDisconnect(IpcConnectionId, const std::string&, const std::string&) override {}
  } ignore;
  IpcServer second(&ignore);
  std::string error;
  // POSIX: the socket answers a probe. Windows: the pipe exists (WaitNamedPipeW) and its name
  // is held by a first instance; Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE, so there
  // the refusal shown is the one of the existence check.
  EXPECT_FALSE(second.Listen(directory_.string(), kServerName, &error));
  EXPECT_NE(error.find("another server is listening"), std::string::npos) << error;
  EXPECT_FALSE(second.listening());
  // The first server is untouched.
  ConnectAndWait();
}

#if defined(_WIN32)
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool IsOwnUserSystemOrAdministrators(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<BYTE> user(256);
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, user.data(),
                                        static_cast<DWORD>(user.size()), &size) != FALSE;
  CloseHandle(token);
  return (read && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The server's pipe lets in this user, SYSTEM and the Administrators, nobody else.
TEST_F(IpcTransportTest, PipeAdmitsOnlyUserSystemAdmins) {
  const std::string name = IpcPipeName(directory_.string(), kServerName);
  HANDLE pipe =
      CreateFileW(Wide(name).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL would admit everyone";
  EXPECT_EQ(dacl->AceCount, 3);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    EXPECT_TRUE(IsOwnUserSystemOrAdministrators(sid)) << "ACE " << i;
  }
  LocalFree(descriptor);
  CloseHandle(pipe);
}

// A pipe under a server's name that belongs to someone else (here: owned by the Guests group)
// is refused before a byte is sent.
TEST_F(IpcTransportTest, ForeignOwnedPipeIsRefused) {
  PSECURITY_DESCRIPTOR foreign = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:BGD:(A;;GA;;;WD)", SDDL_REVISION_1, &foreign, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), foreign, FALSE};
  const std::string name = IpcPipeName(directory_.string(), "foreign");
  HANDLE pipe = CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                 4096, 0, &attributes);
  const DWORD create_error = GetLastError();
  LocalFree(foreign);
  if (pipe == INVALID_HANDLE_VALUE) {
    // Windows refuses an owner that is not in the creator's token (ERROR_INVALID_OWNER)
    // unless it holds the restore privilege: such a pipe needs another account to exist.
    GTEST_SKIP() << "cannot create a pipe with a foreign owner here (error " << create_error << ")";
  }
  EXPECT_EQ(ConnectIpcServer("foreign"), kIpcServerNotTrusted);
  EXPECT_TRUE(IsIpcClientNeedConnect());
  EXPECT_TRUE(g_client.LogContains("not trusted"));
  EXPECT_TRUE(g_client.LogContains("S-1-5-32-546")) << "names the foreign owner";
  CloseHandle(pipe);
}
#endif  // _WIN32

#if !defined(_WIN32)
// Descriptors used up to the (lowered) soft limit while it lives, so accept() fails with
// EMFILE; everything is given back, the limit too, when it goes.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return !held_.empty() && errno == EMFILE; }

 private:
  struct rlimit saved_ {};
  std::vector<int> held_;
};

// A client socket connected to `path` (queued by the kernel until the server accepts it).
int ConnectRaw(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

#endif  // !_WIN32

TEST(IpcServerTest, FailingAcceptBacksOffInsteadOfSpinning) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs accept() to fail on demand (descriptor limit); creating a pipe "
                  "instance has no such limit to lower";
#else
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of this build opens a pipe to check each virtual call;
  // with every descriptor taken that check itself fails and reports a false error.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own virtual-call checks";
#endif
  class Recorder : public IpcServerHandler {
   public:
    void OnHello(IpcConnectionId, const std::string&) override {}
    void OnFrame(IpcConnectionId, IpcFrameKind, std::string_view) override {}
    void OnDisconnect(IpcConnectionId, const std::string&, const std::string&) override {}
    void OnAcceptFailed(const std::string& error, int pause_ms) override {
      errors.push_back(error);
      pauses.push_back(pause_ms);
    }
    std::vector<std::string> errors;
    std::vector<int> pauses;
  } recorder;

  std::random_device random;
  const fs::path directory =
      fs::temp_directory_path() / ("orvane-ipc-backoff-" + std::to_string(random()));
  ASSERT_TRUE(fs::create_directory(directory));
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  IpcServerOptions options;
  options.first_accept_pause_ms = 5;
  options.longest_accept_pause_ms = 20;
  IpcServer server(&recorder, options);
  std::string error;
  ASSERT_TRUE(server.Listen(directory.string(), "backoff", &error)) << error;
  const int first_client = ConnectRaw(server.socket_path());
  const int second_client = ConnectRaw(server.socket_path());
  ASSERT_GE(first_client, 0);
  ASSERT_GE(second_client, 0);

  // Polls until `failures` accept failures are recorded; returns how many rounds it took.
  auto poll_until_failures = [&](size_t failures) {
    int rounds = 0;
    while (recorder.pauses.size() < failures && rounds < 1000) {
      server.PollOnce(5000);  // a guard against hangs; each round ends with the pause
      ++rounds;
    }
    return rounds;
  };

  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    const int rounds = poll_until_failures(5);
    EXPECT_EQ(recorder.pauses, (std::vector<int>{5, 10, 20, 20, 20}));
    // One round fails, the next waits out the pause: never a failure per round (a spin).
    EXPECT_GE(rounds, 9);
    ASSERT_FALSE(recorder.errors.empty());
    EXPECT_NE(recorder.errors[0].find("accept failed: "), std::string::npos);
  }

  // Descriptors back: the waiting connections are accepted, which ends the back-off.
  for (int round = 0; round < 100 && server.connections().size() < 2; ++round) {
    server.PollOnce(100);
  }
  EXPECT_EQ(server.connections().size(), 2u);

  const int third_client = ConnectRaw(server.socket_path());
  ASSERT_GE(third_client, 0);
  {
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    poll_until_failures(6);
  }
  ASSERT_EQ(recorder.pauses.size(), 6u);
  EXPECT_EQ(recorder.pauses.back(), 5);  // the pause starts over after a success

  close(first_client);
  close(second_client);
  close(third_client);
  server.Close();
  std::error_code ignored;
  fs::remove_all(directory, ignored);
#endif
}

TEST(IpcEndpointTest, SocketFileNames) {
  struct Case {
    std::string server_name;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"Corvex-<Guid(3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513)>",
       "Corvex-%3CGuid%283F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513%29%3E.sock"},
      {"Corvex_Guid_3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513",
       "Corvex_Guid_3F6B1C9E-2D47-4A85-B1E0-7C94D2A6E513.sock"},
      {"../up/%", "..%2Fup%2F%25.sock"},
      {"", ""},
      {std::string(kIpcMaxServerNameSize + 1, 'a'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(IpcSocketFileName(c.server_name), c.file_name);

  // Long names keep a readable prefix and a hash of the whole name.
  const std::string long_a = std::string(80, 'x') + "a";
  const std::string long_b = std::string(80, 'x') + "b";
  const std::string file_a = IpcSocketFileName(long_a);
  EXPECT_EQ(file_a.size(), 40u + 1 + 16 + 5);
  EXPECT_EQ(file_a.substr(0, 41), std::string(40, 'x') + "~");
  EXPECT_NE(file_a, IpcSocketFileName(long_b));
  EXPECT_EQ(IpcSocketPath("/run/x/", "a"), "/run/x/a.sock");
  EXPECT_EQ(IpcSocketPath("/run/x", "a"), "/run/x/a.sock");

  // Pipe names: the same escaping, without the suffix; a directory other than the pipe
  // namespace adds its hash, so servers of different directories never share a pipe.
  EXPECT_EQ(IpcPipeName(kIpcPipeNamespace, "Corvex-<Guid(X)>"),
            "\\\\.\\pipe\\orvane-Corvex-%3CGuid%28X%29%3E");
  EXPECT_EQ(IpcPipeName(kIpcPipeNamespace, long_a), "\\\\.\\pipe\\orvane-" + file_a.substr(0, 57));
  const std::string in_tmp = IpcPipeName("/tmp/x", "a");
  EXPECT_EQ(in_tmp.size(), std::string("\\\\.\\pipe\\orvane-").size() + 16 + 1 + 1);
  EXPECT_EQ(in_tmp.back(), 'a');
  EXPECT_NE(in_tmp, IpcPipeName("/tmp/y", "a"));
  EXPECT_EQ(IpcPipeName(kIpcPipeNamespace, ""), "");
}

}  // namespace
}  // namespace zvt
