// zvt::ScrubMinidump on a dump built in memory: the environment stream blanked and its entry
// made unused, the dumped bytes (thread stacks and memory list) that lie in the given ranges
// blanked, and nothing else touched.
#include "zvt/minidump_scrub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PutU32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

void PutU64(std::string* bytes, size_t at, uint64_t value) {
  PutU32(bytes, at, static_cast<uint32_t>(value));
  PutU32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t GetU32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

bool ReadAt(void* context, uint64_t offset, void* data, size_t size) {
  const auto* file = static_cast<std::string*>(context);
  if (offset + size > file->size()) return false;
  std::memcpy(data, file->data() + offset, size);
  return true;
}

bool WriteAt(void* context, uint64_t offset, const void* data, size_t size) {
  auto* file = static_cast<std::string*>(context);
  if (offset + size > file->size()) return false;
  std::memcpy(&(*file)[offset], data, size);
  return true;
}

std::vector<zvt::AddressRange> g_ranges;

zvt::AddressRange RangeAt(void* /*context*/, size_t index) { return g_ranges[index]; }

// The dump: header, a directory of four streams (an unrelated one, the environment, a
// thread list with one thread, a memory list with one region), then the data.
struct TestDump {
  std::string bytes;
  size_t environ_entry = 0;
  size_t environ_data = 0;
  size_t other_data = 0;
  size_t stack_data = 0;   // 64 bytes dumped from address 0x1000
  size_t region_data = 0;  // 32 bytes dumped from address 0x8000
};

TestDump BuildDump() {
  TestDump dump;
  const size_t directory = 32;
  const size_t data = directory + 4 * 12;
  dump.other_data = data;                             // 16 bytes
  dump.environ_data = data + 16;                      // 24 bytes
  const size_t thread_list = dump.environ_data + 24;  // 4 + 48
  const size_t memory_list = thread_list + 52;        // 4 + 16
  dump.stack_data = memory_list + 20;                 // 64
  dump.region_data = dump.stack_data + 64;            // 32
  std::string& b = dump.bytes;
  b.assign(dump.region_data + 32, 'x');
  PutU32(&b, 0, 0x504D444D);
  PutU32(&b, 8, 4);
  PutU32(&b, 12, directory);
  const uint32_t entries[4][3] = {
      {0x47670003, 16, static_cast<uint32_t>(dump.other_data)},  // another Linux stream
      {zvt::kMinidumpLinuxEnvironStream, 24, static_cast<uint32_t>(dump.environ_data)},
      {zvt::kMinidumpThreadListStream, 52, static_cast<uint32_t>(thread_list)},
      {zvt::kMinidumpMemoryListStream, 20, static_cast<uint32_t>(memory_list)},
  };
  for (size_t i = 0; i < 4; ++i) {
    for (size_t k = 0; k < 3; ++k) PutU32(&b, directory + i * 12 + k * 4, entries[i][k]);
  }
  dump.environ_entry = directory + 12;
  b.replace(dump.environ_data, 24, "SECRET=1\0PATH=/bin\0\0\0\0\0", 24);
  PutU32(&b, thread_list, 1);
  PutU64(&b, thread_list + 4 + 24, 0x1000);
  PutU32(&b, thread_list + 4 + 32, 64);
  PutU32(&b, thread_list + 4 + 36, static_cast<uint32_t>(dump.stack_data));
  PutU32(&b, memory_list, 1);
  PutU64(&b, memory_list + 4, 0x8000);
  PutU32(&b, memory_list + 12, 32);
  PutU32(&b, memory_list + 16, static_cast<uint32_t>(dump.region_data));
  return dump;
}

TEST(MinidumpScrubTest, BlanksTheEnvironmentAndOnlyIt) {
  TestDump dump = BuildDump();
  const std::string before = dump.bytes;
  // One range inside the stack, one across the region's end, one in no dumped memory.
  g_ranges = {{0x1010, 0x1018}, {0x8018, 0x8040}, {0x5000, 0x6000}};
  const zvt::DumpFileAccess file{&dump.bytes, ReadAt, WriteAt};
  const zvt::AddressRangeSource ranges{nullptr, g_ranges.size(), RangeAt};
  ASSERT_TRUE(zvt::ScrubMinidump(file, ranges));

  std::string expected = before;
  expected.replace(dump.environ_data, 24, std::string(24, '\0'));
  expected.replace(dump.environ_entry, 12, std::string(12, '\0'));  // unused, no data
  expected.replace(dump.stack_data + 0x10, 8, std::string(8, '\0'));
  expected.replace(dump.region_data + 0x18, 8, std::string(8, '\0'));
  EXPECT_EQ(dump.bytes, expected);
  EXPECT_EQ(GetU32(dump.bytes, dump.environ_entry), zvt::kMinidumpUnusedStream);
  EXPECT_EQ(dump.bytes.find("SECRET"), std::string::npos);
}

TEST(MinidumpScrubTest, RefusesWhatIsNoDumpOrIsCut) {
  g_ranges = {{0x1000, 0x2000}};
  const zvt::AddressRangeSource ranges{nullptr, g_ranges.size(), RangeAt};
  std::string not_a_dump(200, 'x');
  const zvt::DumpFileAccess not_a_dump_file{&not_a_dump, ReadAt, WriteAt};
  EXPECT_FALSE(zvt::ScrubMinidump(not_a_dump_file, ranges));
  // Cut inside the stack's data: the write there fails, and the caller deletes the dump.
  std::string cut = BuildDump().bytes;
  cut.resize(cut.size() - 40);
  const zvt::DumpFileAccess cut_file{&cut, ReadAt, WriteAt};
  EXPECT_FALSE(zvt::ScrubMinidump(cut_file, ranges));
}

}  // namespace
