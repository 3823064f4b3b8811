// The process's millisecond tick: a monotonic clock for timers and time-outs.
//
// GetTickCountMs() never goes back and does not follow changes of the wall clock. Its zero is
// arbitrary (system start on most systems), so only differences of two values mean anything.
// Thread-safe; it takes no lock.
#ifndef ZVT_TICK_COUNT_H_
#define ZVT_TICK_COUNT_H_

#include <cstdint>

namespace zvt {

// Monotonic milliseconds.
uint64_t GetTickCountMs();

}  // namespace zvt

#endif  // ZVT_TICK_COUNT_H_
