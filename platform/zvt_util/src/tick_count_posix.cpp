#include <time.h>

#include "zvt/tick_count.h"

namespace zvt {

uint64_t GetTickCountMs() {
  // CLOCK_MONOTONIC cannot fail for a valid clock id and a valid pointer.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace zvt
