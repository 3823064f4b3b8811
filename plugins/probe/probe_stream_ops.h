// The probe's numbered stream: a probe thread sends {"seq":n} messages at a steady pace and
// remembers what SendIpcMsg answered for each, so a test can compare what the agent received
// with what the sender was told (README.md lists the operations).
#ifndef ORVANE_PLUGINS_PROBE_PROBE_STREAM_OPS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_STREAM_OPS_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace probe {

class ProbeOps;

// Sequence numbers as ascending runs [first, last]: Append(1), Append(2), Append(4) gives
// [1,2] [4,4]. Numbers must come in ascending order.
class SeqRanges {
 public:
  void Append(int64_t seq);
  const std::vector<std::pair<int64_t, int64_t>>& ranges() const { return ranges_; }

 private:
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

// Adds "send_stream", "send_stream_stop" and "send_stream_result" to `ops`.
void AddStreamOps(ProbeOps& ops);

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_STREAM_OPS_H_
