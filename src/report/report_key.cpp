#include "report_key.h"

#include <cstddef>
#include <cstdlib>

namespace orvane {
namespace {

// key[i] = kScrambledReportKey[i] ^ kReportKeyMask[i % 3].
constexpr unsigned char kScrambledReportKey[8] = {0x07, 0x04, 0x0d, 0x3b, 0x2a, 0x48, 0x75, 0x03};
constexpr char kReportKeyMask[] = "Lp9";
static_assert(sizeof(kReportKeyMask) - 1 == 3, "the mask has 3 characters");

}  // namespace

std::string BuiltInReportKey() {
  std::string key(sizeof(kScrambledReportKey), '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(kScrambledReportKey[i] ^ kReportKeyMask[i % 3]);
  }
  return key;
}

std::string ChooseReportKey(const std::string& configured) {
  if (!configured.empty()) return configured;
  // The process never changes its environment, so reading it from any thread is safe.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* from_environment = std::getenv(kReportKeyEnvironmentVariable);
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return BuiltInReportKey();
}

}  // namespace orvane
