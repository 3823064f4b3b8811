// File MD5 throughput of CAlgorithmUtil::GetFileMD5BySlice_s.
//
//   file_md5_bench                                  # a 64 MiB scratch file, several slices
//   ORVANE_MD5_BENCH_FILE=/big/file file_md5_bench  # also times that file, 3 repetitions
//
// Bytes per second are reported for each run. The given-file run labels itself with the
// digest so a caller (bench/file_md5_vs_openssl.sh) can check it against another tool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "zvt/algorithm_util.h"

namespace {

namespace fs = std::filesystem;

// A 64 MiB file of random bytes in the temporary directory, written once per process and
// removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    path_ = (fs::temp_directory_path() /
             ("orvane_md5_bench_" + std::to_string(std::random_device()()) + ".bin"))
                .string();
    std::mt19937_64 engine(42);
    std::string block(1 << 20, '\0');
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < kMiB; ++i) {
      for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        uint64_t value = engine();
        std::memcpy(&block[j], &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~ScratchFile() { fs::remove(path_); }
  const std::string& path() const { return path_; }
  static constexpr int kMiB = 64;

 private:
  std::string path_;
};

const ScratchFile& Scratch() {
  static ScratchFile file;
  return file;
}

void RunFileMd5(benchmark::State& state, const std::string& path, int64_t slice) {
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  std::string digest;
  for (auto _ : state) {
    digest = zvt::CAlgorithmUtil::GetFileMD5BySlice_s(path, slice, 0);
    if (digest.empty()) {
      state.SkipWithError("GetFileMD5BySlice_s failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(zvt::CAlgorithmUtil::toHex(digest));
}

// Slice sizes from 64 KiB to 8 MiB on the (page-cached) scratch file.
void BM_FileMd5BySlice(benchmark::State& state) {
  RunFileMd5(state, Scratch().path(), state.range(0));
}
BENCHMARK(BM_FileMd5BySlice)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 8 << 20)
    ->Unit(benchmark::kMillisecond);

// The digest of a buffer of the same size, for the cost of reading the file in comparison.
void BM_BufferMd5(benchmark::State& state) {
  std::string buffer(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zvt::CAlgorithmUtil::GetBufferHash(buffer, zvt::HASH_MD5));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BufferMd5)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_GivenFileMd5(benchmark::State& state) {
  RunFileMd5(state, std::getenv("ORVANE_MD5_BENCH_FILE"), 0);  // default slice
}

}  // namespace

int main(int argc, char** argv) {
  const char* given = std::getenv("ORVANE_MD5_BENCH_FILE");
  if (given != nullptr && *given != '\0') {
    benchmark::RegisterBenchmark("BM_GivenFileMd5", BM_GivenFileMd5)
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
