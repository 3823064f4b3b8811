/*
 * Builds the host's default report key in a new string on each call, combining the byte table
 * below with a three-character mask.
 */
#include "default_report_key.h"

#include <cstddef>

namespace orvane {
namespace devupdate {

namespace {

// key[i] = kScrambledKey[i] ^ kKeyMask[i % 3]
constexpr unsigned char kScrambledKey[8] = {0x03, 0x0e, 0x0e, 0x72, 0x0c, 0x7c, 0x21, 0x4c};
constexpr char kKeyMask[] = "Qx7";
static_assert(sizeof(kKeyMask) - 1 == 3, "the mask has 3 characters");

}  // namespace

std::string DefaultReportKey() {
  // Sized from the table, so the result always has eight bytes.
  std::string key(sizeof(kScrambledKey), '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    // With eight bytes and three mask characters, the mask indices cycle 0, 1, 2, 0, 1, 2, 0, 1.
    key[i] = static_cast<char>(kScrambledKey[i] ^ kKeyMask[i % 3]);
  }
  return key;
}

}  // namespace devupdate
}  // namespace orvane
