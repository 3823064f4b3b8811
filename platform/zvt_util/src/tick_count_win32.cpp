// The Windows tick: GetTickCount64 where the kernel has it (Vista and later). On older kernels,
// or when it answers 0, the performance counter in milliseconds, and when even that still fits
// in 32 bits, the plain 32-bit GetTickCount.
#include <windows.h>

#include "zvt/tick_count.h"

namespace zvt {
namespace {

using GetTickCount64Proc = ULONGLONG(WINAPI*)();

// Looked up once, on the first call; the initialisation of a function-local static is
// thread-safe, so a concurrent first call waits for the answer rather than taking the
// fallback while the lookup is still under way (which would mix two clocks).
GetTickCount64Proc LookUpTickCount64() {
  static const GetTickCount64Proc proc = [] {
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return static_cast<GetTickCount64Proc>(nullptr);
    return reinterpret_cast<GetTickCount64Proc>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTickCount64")));
  }();
  return proc;
}

// Performance-counter milliseconds. Seconds and remainder are taken apart first so that
// count * 1000 cannot overflow 64 bits.
uint64_t PerformanceCounterMs() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER count;
  if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !::QueryPerformanceCounter(&count)) {
    return 0;
  }
  const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
  const uint64_t c = static_cast<uint64_t>(count.QuadPart);
  const uint64_t seconds = c / f;
  const uint64_t rest = c - seconds * f;
  return seconds * 1000u + (rest * 1000u) / f;
}

}  // namespace

uint64_t GetTickCountMs() {
  GetTickCount64Proc tick_count64 = LookUpTickCount64();
  if (tick_count64 != nullptr) {
    const uint64_t ticks = static_cast<uint64_t>(tick_count64());
    if (ticks != 0) return ticks;
  }
  const uint64_t counter_ms = PerformanceCounterMs();
  const DWORD ticks32 = ::GetTickCount();
  return counter_ms > 0xFFFFFFFFull ? counter_ms : static_cast<uint64_t>(ticks32);
}

}  // namespace zvt
