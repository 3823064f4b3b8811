#include "corvex/domain_config.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>

#include "zvt/env_util.h"
#include "zvt/file_util.h"

namespace {

// The file holds two short texts; anything near this size is not a domain file.
constexpr uint64_t kMaxDomainFileBytes = uint64_t{64} * 1024;

// The environment's value of `name` when set and not empty, else `file_value`.
std::string Overridden(const char* name, const std::string& file_value) {
  std::string value = zvt::CEnvUtil::GetSetting(name);
  if (!value.empty()) return value;
  return file_value;
}

// Reads the optional string member `name` of `object` into `out`. False when it is present
// but not a string.
bool ReadMember(const rapidjson::Value& object, const char* name, std::string& out) {
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd()) return true;
  if (!member->value.IsString()) return false;
  out.assign(member->value.GetString(), member->value.GetStringLength());
  return true;
}

}  // namespace

CGlobalDomainConfig* CGlobalDomainConfig::GetInstance() {
  static CGlobalDomainConfig instance;
  return &instance;
}

std::string CGlobalDomainConfig::GetUpdateBaseUrl() {
  zvt::MutexLock lock(&mutex_);
  std::string url = Overridden(kUpdateUrlVariable, update_url_);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string CGlobalDomainConfig::GetSock5ProxyHost() {
  zvt::MutexLock lock(&mutex_);
  return Overridden(kProxyHostVariable, proxy_host_);
}

bool CGlobalDomainConfig::ParseFileText(const std::string& content, std::string& update_url,
                                        std::string& proxy_host, const char** problem) {
  update_url.clear();
  proxy_host.clear();
  const char* found = nullptr;
  rapidjson::Document document;
  // Iterative: the file may hold up to 64 KiB of opening brackets, and the recursive parse
  // would need a stack frame for each of them.
  if (document.Parse<rapidjson::kParseIterativeFlag>(content.c_str(), content.size())
          .HasParseError()) {
    found = rapidjson::GetParseError_En(document.GetParseError());
  } else if (!document.IsObject()) {
    found = "is not a JSON object";
  } else if (!ReadMember(document, "update_url", update_url) ||
             !ReadMember(document, "socks5_proxy_host", proxy_host)) {
    found = "has a member that is not a string";
  }
  if (problem != nullptr) *problem = found;
  if (found == nullptr) return true;
  update_url.clear();
  proxy_host.clear();
  return false;
}

bool CGlobalDomainConfig::Load(const std::string& agent_root) {
  std::string root = agent_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string path = root + kFileSuffix;

  std::string update_url;
  std::string proxy_host;
  bool valid = true;
  if (zvt::CFileUtil::IsExists(path)) {
    std::string content;
    const char* problem = nullptr;
    if (!zvt::CFileUtil::ReadFullFile(path, content, kMaxDomainFileBytes)) {
      problem = "cannot be read (or is larger than 64 KiB)";
    } else {
      ParseFileText(content, update_url, proxy_host, &problem);
    }
    if (problem != nullptr) {
      std::fprintf(stderr, "domain configuration %s: %s; no update server or proxy configured\n",
                   path.c_str(), problem);
      update_url.clear();
      proxy_host.clear();
      valid = false;
    }
  }
  while (!update_url.empty() && update_url.back() == '/') update_url.pop_back();

  zvt::MutexLock lock(&mutex_);
  update_url_ = update_url;
  proxy_host_ = proxy_host;
  return valid;
}
