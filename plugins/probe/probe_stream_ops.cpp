#include "probe_stream_ops.h"

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "orvane/ipc_service.h"
#include "probe_args.h"
#include "probe_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

constexpr int64_t kMaxCount = 1000000;
constexpr int64_t kMaxIntervalMs = 10000;
constexpr int64_t kMaxBurst = 10000;

// The latest stream. Created on first use and never destroyed: a stream thread may still run
// while the process ends.
struct Stream {
  std::mutex mutex;
  // Guarded by mutex
  bool running = false;
  bool stop = false;  // send_stream_stop: the thread ends after the send in progress
  int64_t count = 0;
  int64_t sent = 0;  // sends made so far
  SeqRanges ok;      // SendIpcMsg returned true
  SeqRanges failed;  // SendIpcMsg returned false
};

Stream& TheStream() {
  static Stream* stream = new Stream();
  return *stream;
}

Value RangesValue(const SeqRanges& seqs, rapidjson::Document::AllocatorType& allocator) {
  Value list(rapidjson::kArrayType);
  for (const auto& [first, last] : seqs.ranges()) {
    Value pair(rapidjson::kArrayType);
    pair.PushBack(Value(first), allocator).PushBack(Value(last), allocator);
    list.PushBack(pair, allocator);
  }
  return list;
}

// Sends {"seq":1} .. {"seq":count} as `type` in bursts of `burst` messages `interval_ms`
// apart, recording each answer.
void RunStream(RefPtr<IIpcService> ipc, std::string type, int64_t count, int64_t interval_ms,
               int64_t burst) {
  Stream& stream = TheStream();
  for (int64_t seq = 1; seq <= count; ++seq) {
    {
      std::lock_guard<std::mutex> lock(stream.mutex);
      if (stream.stop) break;
    }
    const bool sent = ipc->SendIpcMsg(type, "{\"seq\":" + std::to_string(seq) + "}", false);
    {
      std::lock_guard<std::mutex> lock(stream.mutex);
      (sent ? stream.ok : stream.failed).Append(seq);
      stream.sent = seq;
    }
    if (interval_ms > 0 && seq < count && seq % burst == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
  }
  std::lock_guard<std::mutex> lock(stream.mutex);
  stream.running = false;
}

// "send_stream": starts a stream unless one runs; the reply comes at once.
bool SendStreamOp(const OpContext& context, const Value& request, Results& /*results*/,
                  std::string& error) {
  int64_t count = 0;
  int64_t interval_ms = 0;
  int64_t burst = 1;
  std::string type;
  if (!IntegerArg(request, "count", 1, kMaxCount, count, error) ||
      !IntegerArg(request, "interval_ms", 0, kMaxIntervalMs, interval_ms, error) ||
      !StringArg(request, "type", type, error)) {
    return false;
  }
  if (Member(request, "burst") != nullptr &&
      !IntegerArg(request, "burst", 1, kMaxBurst, burst, error)) {
    return false;
  }
  RefPtr<IIpcService> ipc;
  if (!FetchService(context, orvane::kIpcServiceName, ipc, error)) return false;
  Stream& stream = TheStream();
  std::lock_guard<std::mutex> lock(stream.mutex);
  if (stream.running) {
    error = "a stream is running";
    return false;
  }
  try {
    std::thread(&RunStream, ipc, type, count, interval_ms, burst).detach();
  } catch (const std::system_error& e) {
    error = std::string("cannot start the stream thread: ") + e.what();
    return false;
  }
  stream.running = true;
  stream.stop = false;
  stream.count = count;
  stream.sent = 0;
  stream.ok = SeqRanges();
  stream.failed = SeqRanges();
  return true;
}

// "send_stream_stop": the running stream ends after the send in progress.
bool SendStreamStopOp(const OpContext& /*context*/, const Value& /*request*/, Results& results,
                      std::string& /*error*/) {
  Stream& stream = TheStream();
  std::lock_guard<std::mutex> lock(stream.mutex);
  results.Add("was_running", stream.running);
  stream.stop = true;
  return true;
}

// "send_stream_result": the latest stream's progress and answers so far.
bool SendStreamResultOp(const OpContext& /*context*/, const Value& /*request*/, Results& results,
                        std::string& /*error*/) {
  Stream& stream = TheStream();
  std::lock_guard<std::mutex> lock(stream.mutex);
  results.Add("done", !stream.running);
  results.Add("count", stream.count);
  results.Add("sent", stream.sent);
  Value ok = RangesValue(stream.ok, results.allocator());
  Value failed = RangesValue(stream.failed, results.allocator());
  results.Add("ok_ranges", ok);
  results.Add("failed_ranges", failed);
  return true;
}

}  // namespace

void SeqRanges::Append(int64_t seq) {
  if (!ranges_.empty() && ranges_.back().second + 1 == seq) {
    ranges_.back().second = seq;
  } else {
    ranges_.emplace_back(seq, seq);
  }
}

void AddStreamOps(ProbeOps& ops) {
  ops.Add("send_stream", SendStreamOp);
  ops.Add("send_stream_stop", SendStreamStopOp);
  ops.Add("send_stream_result", SendStreamResultOp);
}

}  // namespace probe
