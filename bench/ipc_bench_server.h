// The in-process IPC server the IPC benchmarks send to: it listens on a private socket
// directory, decodes and counts every frame, and cleans up after itself.
#ifndef ORVANE_BENCH_IPC_BENCH_SERVER_H_
#define ORVANE_BENCH_IPC_BENCH_SERVER_H_

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/ipc_testing.h"

namespace orvane_bench {

// Counts frames and bytes; on request keeps the next data frame's payload.
class CountingHandler : public zvt::IpcServerHandler {
 public:
  void OnHello(zvt::IpcConnectionId, const std::string&) override { hellos.fetch_add(1); }
  void OnFrame(zvt::IpcConnectionId, zvt::IpcFrameKind kind, std::string_view payload) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    if (kind == zvt::IpcFrameKind::kData && capture.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      last_data.assign(payload.data(), payload.size());
      capture.store(false);
    }
  }
  void OnDisconnect(zvt::IpcConnectionId, const std::string&, const std::string&) override {}

  std::atomic<uint64_t> hellos{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> capture{false};
  std::mutex mutex;
  std::string last_data;  // guarded by mutex
};

// Listens under `name` in a fresh directory that ORVANE_IPC_DIR points at (construct it
// before any other thread exists) and polls on a thread of its own until destroyed.
class BenchServer {
 public:
  BenchServer(const std::string& directory_prefix, const char* name) : server_(&handler_) {
    std::random_device random;
    directory_ =
        std::filesystem::temp_directory_path() / (directory_prefix + std::to_string(random()));
    setenv("ORVANE_IPC_DIR", directory_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    if (!server_.Listen(directory_.string(), name, &error_)) return;
    listening_ = true;
    thread_ = std::thread([this] {
      while (!stop_.load()) server_.PollOnce(100);
    });
  }
  ~BenchServer() {
    if (listening_) {
      stop_.store(true);
      server_.Wake();
      thread_.join();
      server_.Close();
      std::fprintf(stderr, "server received %llu frames, %llu payload bytes\n",
                   static_cast<unsigned long long>(handler_.frames.load()),
                   static_cast<unsigned long long>(handler_.bytes.load()));
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  bool listening() const { return listening_; }
  const std::string& error() const { return error_; }
  CountingHandler& handler() { return handler_; }

 private:
  CountingHandler handler_;
  zvt::IpcServer server_;
  std::filesystem::path directory_;
  std::string error_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The baseline: one pre-encoded data frame written per iteration to a bare connection that
// said hello as `client`.
inline void RawWriteLoop(benchmark::State& state, const char* server_name, const char* client,
                         const std::string& payload) {
  const std::string frame =
      zvt::EncodeIpcFrame(zvt::IpcFrameKind::kData, payload.data(), payload.size());
  zvt::IpcRawConnectionForTesting connection;
  if (!connection.Connect(server_name) ||
      !connection.Write(
          zvt::EncodeIpcFrame(zvt::IpcFrameKind::kHello, client, std::string(client).size()))) {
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

}  // namespace orvane_bench

#endif  // ORVANE_BENCH_IPC_BENCH_SERVER_H_
