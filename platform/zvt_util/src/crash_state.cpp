#include "zvt/crash_state.h"

#include <atomic>

namespace zvt {
namespace {
// Lock-free on every target we build for, so reading and writing it is async-signal-safe.
std::atomic<bool> g_crash_in_progress{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void MarkCrashInProgress() { g_crash_in_progress.store(true, std::memory_order_release); }

bool IsCrashInProgress() { return g_crash_in_progress.load(std::memory_order_acquire); }

}  // namespace zvt
