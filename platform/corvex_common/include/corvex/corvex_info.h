// CCorvexInfo: facts about the agent installation that the agent-common library knows.
//
//   std::string uuid = CCorvexInfo::GetCorvexUuid();   // "" when the host has none
//
// Stateless: every call looks again (nothing is cached), and any thread may call at once.
// README.md beside this folder says where the UUID comes from.
#ifndef CORVEX_CORVEX_INFO_H_
#define CORVEX_CORVEX_INFO_H_

#include <string>

class CCorvexInfo {
 public:
  // The host UUID, in this order:
  //   1. the environment variable ORVANE_CORVEX_UUID, when it is set (set but empty means
  //      "the library has no UUID" and stops the search: tests use that);
  //   2. the file <agent root>/globalcfg/corvex_uuid, the agent root being the parent of the
  //      executable's directory;
  //   3. otherwise "".
  // The text is trimmed of surrounding white space. A value longer than kMaxUuidLength or
  // holding a byte outside printable ASCII is treated as no UUID ("").
  static std::string GetCorvexUuid();
  // The check behind GetCorvexUuid, on the variable's value or the file's bytes: the text
  // trimmed, or "" when that is longer than kMaxUuidLength or holds a byte outside printable
  // ASCII.
  static std::string ParseUuidText(const std::string& raw);

  // The file name below <agent root>/globalcfg/.
  static constexpr const char kUuidFileName[] = "corvex_uuid";
  static constexpr const char kUuidEnvironmentVariable[] = "ORVANE_CORVEX_UUID";
  static constexpr size_t kMaxUuidLength = 128;
};

#endif  // CORVEX_CORVEX_INFO_H_
