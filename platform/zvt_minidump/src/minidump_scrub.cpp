// The minidump layout that the scrub walks (all little-endian, packed):
//   header:     signature "MDMP" (u32), version (u32), stream count (u32), directory offset
//               (u32), checksum, time stamp (u32 each), flags (u64)           -> 32 bytes
//   directory:  per stream: type (u32), data size (u32), data offset (u32)   -> 12 bytes
//   thread list:  count (u32), then per thread 48 bytes, whose stack descriptor sits at 24
//   memory list:  count (u32), then per region a descriptor
//   descriptor: start address (u64), data size (u32), data offset (u32)     -> 16 bytes
#include "zvt/minidump_scrub.h"

namespace zvt {
namespace {

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kThreadSize = 48;
constexpr size_t kThreadStackOffset = 24;
constexpr size_t kDescriptorSize = 16;
// More than any dump of ours holds; a damaged count cannot make the walk endless.
constexpr uint32_t kMaxEntries = 1U << 16;

uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadU64(const unsigned char* p) {
  return static_cast<uint64_t>(ReadU32(p)) | static_cast<uint64_t>(ReadU32(p + 4)) << 32;
}

bool WriteZeros(const DumpFileAccess& file, uint64_t offset, uint64_t size) {
  static const unsigned char kZeros[4096] = {};
  while (size > 0) {
    const size_t chunk = size < sizeof(kZeros) ? static_cast<size_t>(size) : sizeof(kZeros);
    if (!file.write(file.context, offset, kZeros, chunk)) return false;
    offset += chunk;
    size -= chunk;
  }
  return true;
}

// Zeroes the bytes of one dumped region (`size` bytes from address `start`, stored at
// `offset` in the file) that lie in one of the ranges.
bool ScrubRegion(const DumpFileAccess& file, const AddressRangeSource& ranges, uint64_t start,
                 uint64_t size, uint64_t offset) {
  if (size == 0 || start + size < start) return true;
  const uint64_t end = start + size;
  for (size_t i = 0; i < ranges.count; ++i) {
    const AddressRange range = ranges.at(ranges.context, i);
    const uint64_t from = range.start > start ? range.start : start;
    const uint64_t to = range.end < end ? range.end : end;
    if (from >= to) continue;
    if (!WriteZeros(file, offset + (from - start), to - from)) return false;
  }
  return true;
}

// Scrubs every region of a list whose descriptors start `first` bytes into the stream and
// follow one another every `stride` bytes; the descriptor is `at` bytes into each entry.
bool ScrubRegionList(const DumpFileAccess& file, const AddressRangeSource& ranges, uint64_t stream,
                     size_t stride, size_t at) {
  unsigned char count_bytes[4];
  if (!file.read(file.context, stream, count_bytes, sizeof(count_bytes))) return false;
  const uint32_t count = ReadU32(count_bytes);
  if (count > kMaxEntries) return false;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char descriptor[kDescriptorSize];
    if (!file.read(file.context, stream + 4 + uint64_t{i} * stride + at, descriptor,
                   sizeof(descriptor))) {
      return false;
    }
    if (!ScrubRegion(file, ranges, ReadU64(descriptor), ReadU32(descriptor + 8),
                     ReadU32(descriptor + 12))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ScrubMinidump(const DumpFileAccess& file, const AddressRangeSource& ranges) {
  unsigned char header[kHeaderSize];
  if (!file.read(file.context, 0, header, sizeof(header))) return false;
  if (ReadU32(header) != kSignature) return false;
  const uint32_t stream_count = ReadU32(header + 8);
  const uint32_t directory = ReadU32(header + 12);
  if (stream_count > kMaxEntries) return false;
  for (uint32_t i = 0; i < stream_count; ++i) {
    const uint64_t entry_offset = directory + uint64_t{i} * kDirectoryEntrySize;
    unsigned char entry[kDirectoryEntrySize];
    if (!file.read(file.context, entry_offset, entry, sizeof(entry))) return false;
    const uint32_t type = ReadU32(entry);
    const uint32_t size = ReadU32(entry + 4);
    const uint32_t offset = ReadU32(entry + 8);
    bool ok = true;
    switch (type) {
      case kMinidumpLinuxEnvironStream: {
        static const unsigned char kUnusedEntry[kDirectoryEntrySize] = {};
        ok = WriteZeros(file, offset, size) &&
             file.write(file.context, entry_offset, kUnusedEntry, sizeof(kUnusedEntry));
        break;
      }
      case kMinidumpThreadListStream:
        ok = ScrubRegionList(file, ranges, offset, kThreadSize, kThreadStackOffset);
        break;
      case kMinidumpMemoryListStream:
        ok = ScrubRegionList(file, ranges, offset, kDescriptorSize, 0);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace zvt
