#include "common_service_impl.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "corvex/corvex_info.h"
#include "orvane/service_provider.h"
#include "zvt/algorithm_util.h"
#include "zvt/dir_util.h"
#include "zvt/env_util.h"
#include "zvt/file_util.h"
#include "zvt/net_util.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

// The built-in uuid key, scrambled: key[i] = kScrambledUuidKey[i] ^ kUuidKeyMask[i % 6]. It
// never appears in the binary as one plain string.
constexpr unsigned char kScrambledUuidKey[32] = {
    0x3b, 0x40, 0x51, 0x31, 0x07, 0x25, 0x0e, 0x41, 0x5b, 0x20, 0x1f, 0x0b, 0x08, 0x24, 0x5d, 0x11,
    0x3c, 0x10, 0x72, 0x19, 0x0a, 0x02, 0x12, 0x04, 0x38, 0x17, 0x7f, 0x1c, 0x25, 0x06, 0x76, 0x25,
};
constexpr char kUuidKeyMask[] = "Bs8xKG";
static_assert(sizeof(kUuidKeyMask) - 1 == 6, "the mask has 6 characters");

// Addresses returned at once by GetClientIp. The list deliberately runs one block past the
// 172.16.0.0/12 private range ("172.32." is in it): this is the agent's established address
// choice, and every component must report the same client address for a host.
constexpr const char* kPrivatePrefixes[] = {
    "10.",     "172.16.", "172.17.", "172.18.", "172.19.",  "172.20.", "172.21.",
    "172.22.", "172.23.", "172.24.", "172.25.", "172.26.",  "172.27.", "172.28.",
    "172.29.", "172.30.", "172.31.", "172.32.", "192.168.",
};

constexpr const char kLoopback[] = "127.0.0.1";

std::string DescrambleBuiltInKey() {
  std::string key(reinterpret_cast<const char*>(kScrambledUuidKey), sizeof(kScrambledUuidKey));
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(key[i] ^ kUuidKeyMask[i % 6]);
  }
  return key;
}

std::string ChooseUuidKey(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string from_environment =
      zvt::CEnvUtil::GetSetting(CCommonServiceImpl::kUuidKeyEnvironmentVariable);
  if (!from_environment.empty()) return from_environment;
  return DescrambleBuiltInKey();
}

bool StartsWith(const std::string& text, const char* prefix) {
  return zvt::CStringUtil::stringStartWith(text, prefix, false);
}

// Each published version keeps the one before it, so that every text stays reachable (none
// is ever freed) without a lock.
struct PublishedVersion {
  const PublishedVersion* previous;
  const std::string text;
};
std::atomic<const PublishedVersion*> g_published_plugin_version{nullptr};

// Publishes `version` unless it is the text published already; the old text stays (a
// crashing thread may be reading it).
void PublishPluginVersion(const std::string& version) {
  const PublishedVersion* current = g_published_plugin_version.load(std::memory_order_acquire);
  if (current != nullptr && current->text == version) return;
  g_published_plugin_version.store(new PublishedVersion{current, version},
                                   std::memory_order_release);
}

}  // namespace

const char* PublishedPluginVersion() {
  const PublishedVersion* current = g_published_plugin_version.load(std::memory_order_acquire);
  return current != nullptr ? current->text.c_str() : nullptr;
}

CCommonServiceImpl::CCommonServiceImpl(CommonServiceOptions options)
    : options_(std::move(options)), uuidKey_(ChooseUuidKey(options_.uuid_key)) {}

const char* CCommonServiceImpl::GetName() { return orvane::kCommonServiceName; }

std::string CCommonServiceImpl::GetUuid() {
  std::string uuid = options_.library_uuid ? options_.library_uuid() : CCorvexInfo::GetCorvexUuid();
  if (!uuid.empty()) return uuid;
  return ReadUuidFile();
}

std::string CCommonServiceImpl::UuidFilePath() { return GetAgentRootDir() + kUuidFileSuffix; }

std::string CCommonServiceImpl::ReadUuidFile() {
  const std::string path = UuidFilePath();
  if (!zvt::CFileUtil::IsFile(path)) return std::string();

  auto read = [&](std::string& out) {
    return options_.read_file ? options_.read_file(path, out)
                              : zvt::CFileUtil::ReadFullFile(path, out, kMaxUuidFileBytes);
  };
  std::string content;
  bool ok = read(content);
  if (!ok) {
    // The agent may be replacing the file right now; one more try after a short pause.
    if (options_.sleep_ms) {
      options_.sleep_ms(kUuidReadRetryMs);
    } else {
      zvt::CToolUtil::msleep(kUuidReadRetryMs);
    }
    ok = read(content);
  }
  if (!ok || content.empty()) return std::string();
  std::string uuid;
  if (!DecodeUuidFile(content, uuid)) return std::string();
  return uuid;
}

std::string CCommonServiceImpl::EncodeUuidFile(const std::string& uuid) const {
  const std::string plain =
      uuid + "##" + zvt::CStringUtil::IntToString(static_cast<int64_t>(uuid.size()), nullptr, 10);
  std::string sealed;
  if (!zvt::CAlgorithmUtil::xxAesEncrypt(uuidKey_, plain, sealed)) return std::string();
  return zvt::CAlgorithmUtil::toBase64(sealed);
}

bool CCommonServiceImpl::DecodeUuidFile(const std::string& file_text, std::string& uuid) const {
  uuid.clear();
  // Editors and `echo` end a file with a line end (LF, or CRLF on Windows); it is not part of
  // the Base64 text.
  std::string text = file_text;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  const std::string sealed = zvt::CAlgorithmUtil::fromBase64(text);
  std::string plain;
  if (!zvt::CAlgorithmUtil::xxAesDecrypt(uuidKey_, sealed, plain) || plain.empty()) {
    return false;
  }
  const std::vector<std::string> parts = zvt::CStringUtil::stringSplit(plain, "##", false);
  if (parts.size() != 2) return false;
  bool ok = false;
  const int64_t length = zvt::CStringUtil::StringToInt(parts[1], &ok, 10);
  if (!ok || length != static_cast<int64_t>(parts[0].size())) return false;
  uuid = parts[0];
  return true;
}

std::string CCommonServiceImpl::GetAgentRootDir() {
  if (!options_.agent_root.empty()) return options_.agent_root;
  zvt::CDirCom dir;
  dir.setPath(zvt::CToolUtil::GetApplicationDirPath());
  dir.cd("../");  // the executable's directory always has a parent; nothing to check
  return dir.absolutePath();
}

std::string CCommonServiceImpl::GetLogicalName() {
  zvt::CMutexLockUtil lock(&names_mutex_);
  return logicalName_;
}

std::string CCommonServiceImpl::GetPluginVersion() {
  zvt::CMutexLockUtil lock(&names_mutex_);
  return pluginVersion_;
}

std::string CCommonServiceImpl::GetClientIp() {
  return ChooseClientIp(options_.list_addresses ? options_.list_addresses() : ListLocalIPv4());
}

std::string CCommonServiceImpl::GetIdentityIp() {
  return ChooseIdentityIp(options_.list_addresses ? options_.list_addresses() : ListLocalIPv4());
}

bool CCommonServiceImpl::SetLogicalName(const std::string& name) {
  zvt::CMutexLockUtil lock(&names_mutex_);
  if (&name != &logicalName_) logicalName_ = name;
  return true;
}

bool CCommonServiceImpl::SetPluginVersion(const std::string& version) {
  zvt::CMutexLockUtil lock(&names_mutex_);
  if (&version != &pluginVersion_) pluginVersion_ = version;
  PublishPluginVersion(pluginVersion_);
  return true;
}

std::vector<std::string> CCommonServiceImpl::ListLocalIPv4() {
  std::vector<std::string> addresses;
  zvt::CNetUtil::ListLocalIPv4(addresses, kMaxAddresses);
  return addresses;
}

std::string CCommonServiceImpl::ChooseClientIp(const std::vector<std::string>& addresses) {
  std::string fallback;
  int others = 0;
  for (const std::string& address : addresses) {
    if (StartsWith(address, "169.254.") || address == kLoopback || address == "255.255.255.255") {
      continue;
    }
    for (const char* prefix : kPrivatePrefixes) {
      if (StartsWith(address, prefix)) return address;
    }
    // Any other 172.x address is better than none, the last one seen winning.
    if (StartsWith(address, "172.")) fallback = address;
    if (++others > kMaxOtherAddresses) break;
  }
  return fallback;
}

std::string CCommonServiceImpl::ChooseIdentityIp(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    if (!zvt::CStringUtil::stringEqual(address, kLoopback, false)) return address;
  }
  return kLoopback;
}

bool RegisterCommonService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kCommonServiceName)) return true;
  RefPtr<IService> service(new CCommonServiceImpl());
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
