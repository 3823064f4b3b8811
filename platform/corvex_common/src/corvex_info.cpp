/*
 * Reads an identifier from an environment variable or, failing that, from a file in globalcfg
 * under the application directory's parent, keeping it only when its trimmed text fits
 * kMaxUuidLength and is visible ASCII; any failure gives an empty string.
 */
#include "corvex/corvex_info.h"

#include <cstdlib>

#include "zvt/dir_util.h"
#include "zvt/env_util.h"
#include "zvt/file_util.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace {

// Anything bigger is not a UUID file; reading stops there.
constexpr uint64_t kMaxUuidFileBytes = 4096;

}  // namespace

std::string CCorvexInfo::ParseUuidText(const std::string& raw) {
  std::string text = zvt::CStringUtil::stringTrimmed(raw);
  if (text.size() > kMaxUuidLength) return std::string();
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return std::string();
  }
  return text;
}

std::string CCorvexInfo::GetCorvexUuid() {
  std::string value;
  // When GetSetting succeeds, its text decides even if it is rejected; the file is then not read.
  if (zvt::CEnvUtil::GetSetting(kUuidEnvironmentVariable, &value)) return ParseUuidText(value);

  zvt::CDirCom root(zvt::CToolUtil::GetApplicationDirPath());
  if (!root.cd("../")) return std::string();
  const std::string path = root.absolutePath() + "/globalcfg/" + kUuidFileName;
  if (!zvt::CFileUtil::IsFile(path)) return std::string();
  std::string content;
  if (!zvt::CFileUtil::ReadFullFile(path, content, kMaxUuidFileBytes)) return std::string();
  return ParseUuidText(content);
}
