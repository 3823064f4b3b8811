// CCommonServiceImpl: the "common_service": host UUID, agent root directory, client and
// identity addresses, and the logical name and plugin version others deposit.
//
//   RefPtr<CCommonServiceImpl> common(new CCommonServiceImpl);   // unregistered, one question
//   std::string uuid = common->GetUuid();                        // "" when there is none
//
// Where the UUID comes from: the agent-common library (CCorvexInfo::GetCorvexUuid) first;
// when that has none, the uuid file <agent root>/globalcfg/ui_ud, whose content is
// Base64(xxAesEncrypt(uuid key, "UUID##LEN")) (docs/crypto.md). Nothing is cached: every
// GetUuid, GetClientIp and GetIdentityIp asks the library, the file and the network anew.
//
// The uuid key is a setting: CommonServiceOptions::uuid_key when given, else the environment
// variable ORVANE_UUID_KEY when set and not empty, else the built-in default, which the program
// keeps only in scrambled form and de-scrambles in the constructor.
//
// Threads: every operation may run on any thread at once. The UUID, root and address
// operations touch only constant state; the logical name and plugin version are read and
// written under names_mutex_, so a plugin setting its version while a report reads it is safe.
#ifndef ORVANE_SRC_SERVICES_COMMON_SERVICE_IMPL_H_
#define ORVANE_SRC_SERVICES_COMMON_SERVICE_IMPL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_facts.h"
#include "orvane/common_service.h"
#include "zvt/lock_util.h"
#include "zvt/service_registry.h"

namespace orvane {

// What the service reaches outside itself. Every member left empty means the real thing;
// tests fill them to build their own world.
struct CommonServiceOptions {
  // The agent root directory; "" = the parent of the executable's directory.
  std::string agent_root;
  // The uuid-file key; "" = ORVANE_UUID_KEY or the built-in default.
  std::string uuid_key;
  // The agent-common library's UUID; default CCorvexInfo::GetCorvexUuid.
  std::function<std::string()> library_uuid;
  // Reads a whole file (false on failure); default CFileUtil::ReadFullFile with the
  // kMaxUuidFileBytes limit.
  std::function<bool(const std::string& path, std::string& out)> read_file;
  // The pause between the two reads of the uuid file; default CToolUtil::msleep.
  std::function<void(uint32_t milliseconds)> sleep_ms;
  // The host's IPv4 addresses in interface order; default ListLocalIPv4().
  std::function<std::vector<std::string>()> list_addresses;
};

class CCommonServiceImpl : public ICommonService {
 public:
  explicit CCommonServiceImpl(CommonServiceOptions options = CommonServiceOptions());

  // IService
  const char* GetName() override;

  // ICommonService
  std::string GetUuid() override;
  // The absolute parent of the executable's directory (or CommonServiceOptions::agent_root).
  std::string GetAgentRootDir() override;
  std::string GetLogicalName() override;
  std::string GetPluginVersion() override;
  // The first address with a private prefix (kPrivatePrefixes); else the last other "172."
  // address seen; else "". Link-local, loopback and broadcast addresses are skipped.
  std::string GetClientIp() override;
  // The first address that is not "127.0.0.1"; "127.0.0.1" when there is none.
  std::string GetIdentityIp() override;
  // Both store the text (also the empty one) and return true.
  bool SetLogicalName(const std::string& name) override;
  bool SetPluginVersion(const std::string& version) override;

  // The uuid-file half of GetUuid: reads <agent root>/globalcfg/ui_ud (once more after
  // kUuidReadRetryMs when the first read fails) and decodes it. "" when the file is missing,
  // unreadable, larger than kMaxUuidFileBytes, or does not decode.
  std::string ReadUuidFile();
  std::string UuidFilePath();
  // The content of the uuid file: Base64 of the sealed "uuid##length". "" when sealing fails.
  std::string EncodeUuidFile(const std::string& uuid) const;
  // Reverses EncodeUuidFile; one line end (LF or CRLF) after the Base64 text is ignored. False
  // when the text is not Base64, does not open under the key,
  // does not split at "##" into exactly two parts, or the length does not match.
  bool DecodeUuidFile(const std::string& file_text, std::string& uuid) const;

  // The host's IPv4 addresses, at most kMaxAddresses, from the utility library.
  static std::vector<std::string> ListLocalIPv4();
  // The address choices behind GetClientIp and GetIdentityIp, on a given list.
  static std::string ChooseClientIp(const std::vector<std::string>& addresses);
  static std::string ChooseIdentityIp(const std::vector<std::string>& addresses);

  static constexpr const char kUuidFileSuffix[] = "/globalcfg/ui_ud";
  static constexpr const char kUuidKeyEnvironmentVariable[] = "ORVANE_UUID_KEY";
  static constexpr uint64_t kMaxUuidFileBytes = kMaxReadFileBytes;
  static constexpr uint32_t kUuidReadRetryMs = 500;
  static constexpr size_t kMaxAddresses = 256;
  // GetClientIp stops after this many addresses that are neither skipped nor private.
  static constexpr int kMaxOtherAddresses = 200;

 protected:
  ~CCommonServiceImpl() override = default;

 private:
  // Constant after construction.
  const CommonServiceOptions options_;
  const std::string uuidKey_;

  zvt::CMutexUtil names_mutex_;
  std::string logicalName_ ZVT_GUARDED_BY(names_mutex_);
  std::string pluginVersion_ ZVT_GUARDED_BY(names_mutex_);
};

// Creates the common service and registers it in `registry` under "common_service" unless a
// service is registered under that name already (then nothing is created). True when a common
// service is registered afterwards by this call or an earlier one.
bool RegisterCommonService(ServiceProvider* registry = GetServiceProvider());

// The plugin version last set on any common service object (the registered one is the only
// one plugins reach), or null before the first set: a text that is never changed nor freed,
// since each set publishes a copy of its own (a plugin sets its version a few times in a
// run). Lock-free and async-signal-safe: the crash handler reads it on a crashing thread.
const char* PublishedPluginVersion();

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_COMMON_SERVICE_IMPL_H_
