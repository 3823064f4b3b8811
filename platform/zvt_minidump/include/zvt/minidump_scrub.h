// Takes the process's environment out of a written minidump. The dump writers call it on the
// finished file; it is portable (the caller supplies the file access and the ranges) so that
// the file layout is handled in one place and can be tested on a dump built in memory.
//
// A dump carries the environment in two ways: Breakpad's Linux writer copies
// /proc/self/environ into a stream of its own (MD_LINUX_ENVIRON), and every dumped memory
// region (thread stacks, the memory list) can hold environment strings, above all the top of
// the main thread's stack, where the kernel placed the original environment block. The
// stream's bytes are overwritten with zeros and its directory entry becomes an unused stream
// (type 0, no data); every dumped byte whose address lies in one of the given ranges is
// overwritten with zeros.
//
// Async-signal-safe when the callbacks are: no allocation, no locks.
#ifndef ZVT_MINIDUMP_SCRUB_H_
#define ZVT_MINIDUMP_SCRUB_H_

#include <cstddef>
#include <cstdint>

namespace zvt {

// Reads and writes the dump file at absolute offsets; true when all `size` bytes moved.
struct DumpFileAccess {
  void* context;
  bool (*read)(void* context, uint64_t offset, void* data, size_t size);
  bool (*write)(void* context, uint64_t offset, const void* data, size_t size);
};

// Addresses [start, end) in the dumped process.
struct AddressRange {
  uint64_t start;
  uint64_t end;
};

// The address ranges to blank: `count` of them, the one at `index` produced on request (so
// that a caller can walk its environment without building a list).
struct AddressRangeSource {
  void* context;
  size_t count;
  AddressRange (*at)(void* context, size_t index);
};

// Stream types of the minidump format that ScrubMinidump reads or rewrites.
constexpr uint32_t kMinidumpUnusedStream = 0;
constexpr uint32_t kMinidumpThreadListStream = 3;
constexpr uint32_t kMinidumpMemoryListStream = 5;
constexpr uint32_t kMinidumpLinuxEnvironStream = 0x47670007;

// Blanks the environment stream and the ranges in the dump behind `file`. False when the file
// is not a minidump or a read or write failed; the file may then be partly blanked, and the
// caller deletes it rather than keep it.
bool ScrubMinidump(const DumpFileAccess& file, const AddressRangeSource& ranges);

}  // namespace zvt

#endif  // ZVT_MINIDUMP_SCRUB_H_
