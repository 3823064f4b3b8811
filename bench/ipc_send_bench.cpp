// IpcSendData throughput against writing the same frames straight to a connected socket,
// for 100-byte and 4 KiB payloads. Both feed one in-process IpcServer that decodes and
// counts every frame, so the two differ only in the client-side path: the library's frame
// lock and two-part sendmsg versus one send() of a pre-encoded frame. Times are wall-clock:
// a sender spends much of its time waiting for the server to drain the socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "zvt/ipc_client.h"
#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/ipc_testing.h"

namespace {

namespace fs = std::filesystem;

constexpr char kServerName[] = "ipc-send-bench";
constexpr char kClientName[] = "bench-client";

class CountingHandler : public zvt::IpcServerHandler {
 public:
  void OnHello(zvt::IpcConnectionId, const std::string&) override {}
  void OnFrame(zvt::IpcConnectionId, zvt::IpcFrameKind, std::string_view payload) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
  }
  void OnDisconnect(zvt::IpcConnectionId, const std::string&, const std::string&) override {}

  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
};

std::string Payload(size_t size) {
  std::string text = R"({"type":"bench","data":{"fill":")";
  while (text.size() + 3 < size) text.push_back('x');
  text += "\"}}";
  return text.substr(0, size);
}

void BM_IpcSendData(benchmark::State& state) {
  const std::string payload = Payload(static_cast<size_t>(state.range(0)));
  // Every benchmark thread may be first; connecting while connected is a no-op.
  if (ConnectIpcServer(kServerName) != kIpcOk) {
    state.SkipWithError("ConnectIpcServer failed");
  }
  for (auto _ : state) {
    if (IpcSendData(payload.data(), static_cast<int>(payload.size())) != kIpcOk) {
      state.SkipWithError("IpcSendData failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_IpcSendData)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_IpcSendData)->Arg(100)->Arg(4096)->Threads(4)->UseRealTime();

void BM_RawSocketWrite(benchmark::State& state) {
  const std::string payload = Payload(static_cast<size_t>(state.range(0)));
  const std::string frame =
      zvt::EncodeIpcFrame(zvt::IpcFrameKind::kData, payload.data(), payload.size());
  zvt::IpcRawConnectionForTesting connection;
  if (!connection.Connect(kServerName) ||
      !connection.Write(
          zvt::EncodeIpcFrame(zvt::IpcFrameKind::kHello, kClientName, sizeof(kClientName) - 1))) {
    state.SkipWithError("raw connect failed");
    return;
  }
  for (auto _ : state) {
    if (!connection.Write(frame)) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_RawSocketWrite)->Arg(100)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::random_device random;
  const fs::path directory =
      fs::temp_directory_path() / ("orvane-ipc-bench-" + std::to_string(random()));
  setenv("ORVANE_IPC_DIR", directory.c_str(), 1);

  CountingHandler handler;
  zvt::IpcServer server(&handler);
  std::string error;
  if (!server.Listen(directory.string(), kServerName, &error)) {
    std::fprintf(stderr, "listen failed: %s\n", error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread server_thread([&] {
    while (!stop.load()) server.PollOnce(100);
  });

  IpcClientConfig config = {};
  config.size = sizeof(IpcClientConfig);
  config.client_name = kClientName;
  config.client_name_len = sizeof(kClientName) - 1;
  InitIpcClient(&config);

  benchmark::RunSpecifiedBenchmarks();

  FreeIpcClient();
  stop.store(true);
  server.Wake();
  server_thread.join();
  server.Close();
  std::fprintf(stderr, "server received %llu frames, %llu payload bytes\n",
               static_cast<unsigned long long>(handler.frames.load()),
               static_cast<unsigned long long>(handler.bytes.load()));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  benchmark::Shutdown();
  return 0;
}
