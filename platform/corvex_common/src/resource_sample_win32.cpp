// The resource monitor's samples on Windows, from the system's accounting of this process:
// CPU time (GetProcessTimes), the working set (GetProcessMemoryInfo), the open handles
// (GetProcessHandleCount) and each thread's CPU time (a toolhelp snapshot of the threads,
// GetThreadTimes). The monitor turns CPU time into a share of the CPUs the process may use with
// the wall time between two samples and the number of processors, as on Linux.
#include <windows.h>
// windows.h first: the others rely on its types.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "corvex/effective_cpus.h"
#include "corvex/resource_monitor.h"

namespace {

// The system's table of open handles (NtQuerySystemInformation, class 64): one entry per
// handle of every process.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
constexpr size_t kMaxHandleTableBytes = size_t{64} << 20;

struct HandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

using QuerySystemFunction = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// The handles of this process counted in the system's table; -1 when it cannot be read.
// Only asked when GetProcessHandleCount answers 0, which a live process never has on Windows
// (it holds handles to its own threads at least) but which Wine answers for every process:
// there the table is small (only Wine's processes), on Windows it would be large.
int64_t CountHandlesInSystemTable() {
  static const auto query = reinterpret_cast<QuerySystemFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  const ULONG_PTR self = ::GetCurrentProcessId();
  size_t size = size_t{64} * 1024;
  while (size <= kMaxHandleTableBytes) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) return -1;
    ULONG needed = 0;
    const LONG status =
        query(kSystemExtendedHandleInformation, buffer.get(), static_cast<ULONG>(size), &needed);
    if (status == kStatusInfoLengthMismatch) {
      size = needed > size ? size_t{needed} + size / 2 : size * 2;
      continue;
    }
    if (status < 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.get());
    const size_t room = (size - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
    const size_t count = table->count < room ? table->count : room;
    int64_t mine = 0;
    for (size_t i = 0; i < count; ++i) {
      if (table->entries[i].process_id == self) ++mine;
    }
    return mine;
  }
  return -1;
}

// A FILETIME span (100-nanosecond units) in microseconds.
uint64_t Microseconds(const FILETIME& time) {
  const uint64_t units = (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                         static_cast<uint64_t>(time.dwLowDateTime);
  return units / 10;
}

class SystemResourceSampleSource final : public IResourceSampleSource {
 public:
  SystemResourceSampleSource() : cpus_(ProcessorsOfSystem()) {}

  bool ReadProcess(ProcessSample& out) override {
    const HANDLE self = ::GetCurrentProcess();
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(self, &creation, &exit, &kernel, &user)) return false;
    out.cpu_time_us = Microseconds(kernel) + Microseconds(user);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    if (!::GetProcessMemoryInfo(self, &memory, sizeof(memory))) return false;
    // The private commit (what the process itself allocated: heaps, stacks, private
    // mappings), not the working set: the memory manager trims the working set whenever it
    // likes, and it counts the shared images of the system's own libraries, which under Wine
    // alone weigh tens of MiB. A leak shows in the private commit however much is paged out.
    out.resident_kib = static_cast<int64_t>(memory.PagefileUsage / 1024);
    // Handles are what descriptors are on POSIX: files, pipes, sockets, but also events,
    // threads and registry keys, so a process has more of them.
    DWORD handles = 0;
    if (!::GetProcessHandleCount(self, &handles)) return false;
    out.open_fds = static_cast<int32_t>(handles);
    if (handles == 0) {
      const int64_t counted = CountHandlesInSystemTable();
      if (counted > 0) out.open_fds = static_cast<int32_t>(counted);
    }
    return true;
  }

  bool ReadThreads(std::vector<ThreadCpuSample>& out) override {
    out.clear();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD pid = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != pid) continue;
      // A thread that ended meanwhile is simply left out.
      HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
      if (thread == nullptr) continue;
      FILETIME creation{};
      FILETIME exit{};
      FILETIME kernel{};
      FILETIME user{};
      if (::GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        ThreadCpuSample sample;
        sample.thread_id = static_cast<int64_t>(entry.th32ThreadID);
        sample.cpu_time_us = Microseconds(kernel) + Microseconds(user);
        out.push_back(sample);
      }
      ::CloseHandle(thread);
      entry.dwSize = sizeof(entry);
    }
    ::CloseHandle(snapshot);
    return !out.empty();
  }

  int OnlineCpus() override { return cpus_; }

 private:
  // The CPUs this process may use: the active processors, bounded by the process's affinity
  // mask (which covers the processor group the process runs in).
  static int ProcessorsOfSystem() {
    int online = static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    if (online <= 0) {
      SYSTEM_INFO info{};
      ::GetSystemInfo(&info);
      online = static_cast<int>(info.dwNumberOfProcessors);
    }
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    int affinity = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
      for (; process_mask != 0; process_mask &= process_mask - 1) ++affinity;
    }
    return EffectiveCpuCount(online, affinity, 0, 0);
  }

  // Constant after construction
  const int cpus_;
};

}  // namespace

std::unique_ptr<IResourceSampleSource> CreateProcResourceSampleSource() {
  return std::make_unique<SystemResourceSampleSource>();
}
