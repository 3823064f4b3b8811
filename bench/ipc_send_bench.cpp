// IpcSendData throughput against writing the same frames straight to a connected socket,
// for 100-byte and 4 KiB payloads. Both feed one in-process IpcServer that decodes and
// counts every frame, so the two differ only in the client-side path: the library's frame
// lock and two-part sendmsg versus one send() of a pre-encoded frame. Times are wall-clock:
// a sender spends much of its time waiting for the server to drain the socket.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ipc_bench_server.h"
#include "zvt/ipc_client.h"
#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/ipc_testing.h"

namespace {

constexpr char kServerName[] = "ipc-send-bench";
constexpr char kClientName[] = "bench-client";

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
  orvane_bench::RawWriteLoop(state, kServerName, kClientName,
                             Payload(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_RawSocketWrite)->Arg(100)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  orvane_bench::BenchServer server("orvane-ipc-bench-", kServerName);
  if (!server.listening()) {
    std::fprintf(stderr, "listen failed: %s\n", server.error().c_str());
    return 1;
  }

  IpcClientConfig config = {};
  config.size = sizeof(IpcClientConfig);
  config.client_name = kClientName;
  config.client_name_len = sizeof(kClientName) - 1;
  InitIpcClient(&config);

  benchmark::RunSpecifiedBenchmarks();

  FreeIpcClient();
  benchmark::Shutdown();
  return 0;
}
