// One digest-checked download as a plugin does it, against a real server: DownloadIfChanged on
// a missing local file (no digest is fetched; the file is downloaded), then DownloadIfChanged
// again with the file present (the ".md5" is fetched and the local file's MD5 checked against
// it; nothing is downloaded). bench/download_md5_vs_curl.sh runs it against nginx and compares
// it with curl and md5sum.
//
//   download_md5_bench URL LOCAL_PATH
//
// Prints one "name value" pair per line: the wall time of each call in milliseconds, the time
// spent in the fixed 150 ms pause after the digest arrives, the total with and without it, and
// the share of one core the digest check's hashing may use.
// Exits 1 when a call fails, when the second call downloaded again, or when the file's digest
// did not match (the second call must then have downloaded).
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "corvex/http_client.h"
#include "http_service_impl.h"
#include "zvt/algorithm_util.h"
#include "zvt/service_registry.h"
#include "zvt/tool_util.h"

using namespace orvane;  // the program under test

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL LOCAL_PATH\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string local = argv[2];
  std::filesystem::remove(local);

  const std::string root = std::filesystem::temp_directory_path() / "orvane_download_md5_bench";
  std::filesystem::create_directories(root);
  if (!InitCorvexCommon(root) || GetHttpInstance() == nullptr) {
    std::fprintf(stderr, "the HTTP client did not initialise\n");
    return 1;
  }

  zvt::ServiceRegistry registry;
  double paused_ms = 0;
  HttpServiceOptions options;
  options.client = GetHttpInstance();
  options.registry = &registry;
  // The real pause, timed, so it can be told apart from the work.
  options.sleep_ms = [&paused_ms](uint32_t milliseconds) {
    const Clock::time_point start = Clock::now();
    zvt::CToolUtil::msleep(milliseconds);
    paused_ms += MillisecondsSince(start);
  };
  RefPtr<CHttpServiceImpl> service(new CHttpServiceImpl(options));

  HttpResult result;
  const Clock::time_point first_start = Clock::now();
  const bool first_ok = service->DownloadIfChanged(local, url, result, 0, 600000, false);
  const double first_ms = MillisecondsSince(first_start);
  if (!first_ok) {
    std::fprintf(stderr, "download failed: http %d, curl %d\n", result.http_code, result.curl_code);
    return 1;
  }
  const ino_t downloaded = InodeOf(local);

  const Clock::time_point second_start = Clock::now();
  const bool second_ok = service->DownloadIfChanged(local, url, result, 0, 600000, false);
  const double second_ms = MillisecondsSince(second_start);
  if (!second_ok || result.http_code != 0 || result.curl_code != 0) {
    std::fprintf(stderr, "digest check failed: http %d, curl %d\n", result.http_code,
                 result.curl_code);
    return 1;
  }
  if (InodeOf(local) != downloaded) {
    std::fprintf(stderr, "the second call downloaded again: the digest did not match\n");
    return 1;
  }

  const double total_ms = first_ms + second_ms;
  std::printf("download_ms %.1f\n", first_ms);
  std::printf("digest_check_ms %.1f\n", second_ms);
  std::printf("pause_ms %.1f\n", paused_ms);
  std::printf("total_ms %.1f\n", total_ms);
  std::printf("total_without_pause_ms %.1f\n", total_ms - paused_ms);
  // The share of one core the check's hashing may use (the hashing throttle's default).
  std::printf("hash_share %.2f\n", zvt::CAlgorithmUtil::kHashCoreShare);
  return 0;
}
