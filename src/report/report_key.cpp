/*
 * Chooses the text that reports are sealed under: a non-empty configured key first, then a
 * non-empty environment setting, and otherwise a key rebuilt at each call by XOR-ing the stored
 * bytes with a three-character mask repeated over them.
 */
#include "report_key.h"

#include <cstddef>
#include <cstdlib>

#include "zvt/env_util.h"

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
  // An empty configured key counts as not set, so a caller cannot choose an empty key this way.
  if (!configured.empty()) return configured;
  std::string from_environment = zvt::CEnvUtil::GetSetting(kReportKeyEnvironmentVariable);
  if (!from_environment.empty()) return from_environment;
  return BuiltInReportKey();
}

}  // namespace orvane
