// The upload body of a 10 MB dump: wall time of one BuildDumpUploadBody call and the peak
// resident memory it adds, as a multiple of the dump's size.
//
//   dump_body_bench [--write-dump PATH]
//
// The dump is 10,000,000 bytes laid out like a minidump: 64 KiB blocks that alternate between
// random bytes (code, heap contents) and sparse blocks (zero pages with a few repeating
// records), half of each. --write-dump also writes those bytes to PATH, so
// bench/dump_body_vs_tools.sh can run command-line tools on the same input.
//
// Peak memory: the kernel's high-water mark (VmHWM) is reset to the current resident size
// just before the call (writing 5 to /proc/self/clear_refs); the extra is VmHWM after the
// call minus VmRSS before it. Where the reset is refused, the extra is measured against the
// high-water mark before the call, which then includes the dump's own pages (printed as
// hwm_reset 0).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exception_report.h"

using namespace orvane;  // the program under test

namespace {

constexpr size_t kDumpBytes = 10000000;
constexpr size_t kBlockBytes = 64 * 1024;

std::string MinidumpLikeContent() {
  std::string content(kDumpBytes, '\0');
  std::mt19937_64 random(20240229);
  for (size_t block = 0; block * kBlockBytes < kDumpBytes; ++block) {
    const size_t begin = block * kBlockBytes;
    const size_t end = std::min(begin + kBlockBytes, kDumpBytes);
    if (block % 2 == 0) {
      for (size_t i = begin; i < end; i += 8) {
        const uint64_t word = random();
        std::memcpy(&content[i], &word, std::min<size_t>(8, end - i));
      }
    } else {
      // A zero page with a 48-byte record every 512 bytes (thread and module lists).
      for (size_t i = begin; i + 48 <= end; i += 512) {
        std::snprintf(&content[i], 48, "MDMP\x01\x02 thread %08zx stack %016zx", i, i * 7);
      }
    }
  }
  return content;
}

// A "Vm..." line of /proc/self/status in KiB; -1 when absent.
long StatusKib(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      return std::stol(line.substr(length + 1));
    }
  }
  return -1;
}

bool ResetHighWaterMark() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dump_path;
  if (argc == 3 && std::strcmp(argv[1], "--write-dump") == 0) {
    dump_path = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write-dump PATH]\n", argv[0]);
    return 2;
  }

  const std::string root = std::filesystem::temp_directory_path() / "orvane_dump_body_bench";
  std::filesystem::create_directories(root);
  ExceptionReportOptions options;
  options.report_key = "bench report key";
  options.common.agent_root = root;
  options.common.library_uuid = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  options.common.list_addresses = [] { return std::vector<std::string>{"10.1.2.3"}; };
  options.common.sleep_ms = [](uint32_t) {};
  options.spool_dir = root + "/spool";
  SetExceptionReportOptions(options);

  const std::string content = MinidumpLikeContent();
  if (!dump_path.empty()) {
    std::ofstream(dump_path, std::ios::binary | std::ios::trunc) << content;
  }

  const long rss_before = StatusKib("VmRSS");
  const bool reset = ResetHighWaterMark();
  const long hwm_before = StatusKib("VmHWM");
  const auto start = std::chrono::steady_clock::now();
  std::string body = BuildDumpUploadBody(content, "bench.dmp");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long hwm_after = StatusKib("VmHWM");
  if (body.empty()) {
    std::fprintf(stderr, "BuildDumpUploadBody failed\n");
    return 1;
  }

  const long baseline = reset ? rss_before : hwm_before;
  const double extra_bytes = static_cast<double>(hwm_after - baseline) * 1024.0;
  std::printf("dump_bytes %zu\n", content.size());
  std::printf("body_bytes %zu\n", body.size());
  std::printf("wall_ms %.1f\n", ms);
  std::printf("hwm_reset %d\n", reset ? 1 : 0);
  std::printf("peak_extra_bytes %.0f\n", extra_bytes);
  std::printf("peak_extra_multiple %.2f\n", extra_bytes / static_cast<double>(content.size()));
  return 0;
}
