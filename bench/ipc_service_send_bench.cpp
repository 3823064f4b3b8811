// SendIpcMsg throughput through the process's CIpcServiceImpl, against the IPC client
// library's IpcSendData and against writing the same frames straight to a socket, for
// envelopes of 100 bytes and 4 KiB.
//
//   ipc_service_send_bench --benchmark_format=json
//
// All three feed one in-process IpcServer that decodes and counts every frame, and all three
// put the same bytes on the wire (checked before the runs): the envelope
// {"type":"bench","data":{"fill":"xx..."}} that SendIpcMsg writes for its data text. So
//   BM_ServiceSendIpcMsg - BM_LibraryIpcSendData = the service's own cost (UTF-8 pass, parse
//                                                   of the data text, envelope writing);
//   BM_LibraryIpcSendData - BM_RawSocketWrite     = the library's framing and frame lock;
//   BM_ServiceEnvelopeOnly                        = the service's own cost measured alone
//                                                   (the library's send replaced by nothing).
// Times are wall-clock: a sender also waits for the server to drain the socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ipc_bench_server.h"
#include "ipc_service_impl.h"
#include "zvt/ipc_client.h"
#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/ipc_testing.h"

using namespace orvane;  // the program under test

namespace {

constexpr char kClientName[] = "bench-client";
constexpr char kType[] = "bench";
// {"type":"bench","data":  and the closing brace around the data text.
constexpr size_t kEnvelopeOverhead = sizeof(R"({"type":"bench","data":})") - 1;

orvane_bench::CountingHandler* g_handler = nullptr;

// The data text whose envelope is `envelope_size` bytes long.
std::string DataText(size_t envelope_size) {
  std::string text = R"({"fill":")";
  const size_t data_size = envelope_size - kEnvelopeOverhead;
  while (text.size() + 2 < data_size) text.push_back('x');
  return text + "\"}";
}

std::string Envelope(const std::string& data_text) {
  return std::string(R"({"type":")") + kType + R"(","data":)" + data_text + "}";
}

void BM_ServiceSendIpcMsg(benchmark::State& state) {
  const std::string data = DataText(static_cast<size_t>(state.range(0)));
  CIpcServiceImpl* service = CIpcServiceImpl::GetInstance();
  for (auto _ : state) {
    if (!service->SendIpcMsg(kType, data, false)) {
      state.SkipWithError("SendIpcMsg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServiceSendIpcMsg)->Arg(100)->Arg(4096)->UseRealTime();

// The service's own cost alone: the same SendIpcMsg on an instance whose library send does
// nothing, so the socket and the server's pace do not blur the figure.
void BM_ServiceEnvelopeOnly(benchmark::State& state) {
  const std::string data = DataText(static_cast<size_t>(state.range(0)));
  IpcServiceOptions options;
  options.api.send_data = [](const char*, int) { return 0; };
  options.api.free_client = [] {};
  RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));
  for (auto _ : state) {
    if (!service->SendIpcMsg(kType, data, false)) {
      state.SkipWithError("SendIpcMsg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServiceEnvelopeOnly)->Arg(100)->Arg(4096);

void BM_LibraryIpcSendData(benchmark::State& state) {
  const std::string envelope = Envelope(DataText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    if (IpcSendData(envelope.data(), static_cast<int>(envelope.size())) != kIpcOk) {
      state.SkipWithError("IpcSendData failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LibraryIpcSendData)->Arg(100)->Arg(4096)->UseRealTime();

void BM_RawSocketWrite(benchmark::State& state) {
  orvane_bench::RawWriteLoop(state, CIpcServiceImpl::kFirstServerName, "raw-client",
                             Envelope(DataText(static_cast<size_t>(state.range(0)))));
}
BENCHMARK(BM_RawSocketWrite)->Arg(100)->Arg(4096)->UseRealTime();

template <class Predicate>
bool WaitUntil(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// Sends one envelope of each size through the service and checks that the server received
// exactly the bytes the other two benchmarks write.
bool SameBytesOnTheWire() {
  for (const size_t size : {size_t{100}, size_t{4096}}) {
    const std::string data = DataText(size);
    g_handler->capture.store(true);
    if (!CIpcServiceImpl::GetInstance()->SendIpcMsg(kType, data, false)) return false;
    if (!WaitUntil([] { return !g_handler->capture.load(); })) return false;
    std::lock_guard<std::mutex> lock(g_handler->mutex);
    if (g_handler->last_data != Envelope(data) || g_handler->last_data.size() != size) {
      std::fprintf(stderr, "the service sent %zu bytes: %s\n", g_handler->last_data.size(),
                   g_handler->last_data.substr(0, 80).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Before any thread of ours or of the libraries exists.
  orvane_bench::BenchServer server("orvane-ipc-service-bench-", CIpcServiceImpl::kFirstServerName);
  if (!server.listening()) {
    std::fprintf(stderr, "listen failed: %s\n", server.error().c_str());
    return 1;
  }
  orvane_bench::CountingHandler& handler = server.handler();
  g_handler = &handler;

  // The process's instance, connected at once instead of at its first reconnect tick (the
  // timer loop does not run here).
  CIpcServiceImpl* service = CIpcServiceImpl::GetInstance();
  int status = 0;
  if (!service->Init(kClientName) || !service->Connect() ||
      !WaitUntil([&] { return handler.hellos.load() == 1; }) || !SameBytesOnTheWire()) {
    std::fprintf(stderr, "the IPC service did not connect or sent other bytes\n");
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }

  FreeIpcClient();
  benchmark::Shutdown();
  return status;
}
