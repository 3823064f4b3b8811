// CGlobalDomainConfig: where the agent's update server and SOCKS5 proxy are, read from the
// agent's domain configuration file (docs/config.md):
//
//   <agent root>/globalcfg/domain.json
//   {"update_url": "http://127.0.0.1:8080", "socks5_proxy_host": "127.0.0.1:1080"}
//
// The environment variables ORVANE_UPDATE_URL and ORVANE_SOCKS5_PROXY_HOST, when set and not
// empty, override the file's values (for tests and operators). The file is read by
// InitCorvexCommon (corvex/http_client.h); before that, and when the file is missing or
// unreadable, only the environment counts. Nothing has a built-in default: with nothing
// configured both texts are empty and requests to the update server fail cleanly.
//
// Thread-safe; the values are fixed once loaded.
#ifndef CORVEX_DOMAIN_CONFIG_H_
#define CORVEX_DOMAIN_CONFIG_H_

#include <string>

#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

class CGlobalDomainConfig {
 public:
  static CGlobalDomainConfig* GetInstance();

  // The update server's base URL ("http://host[:port]" or "https://...", no trailing slash),
  // empty when none is configured.
  std::string GetUpdateBaseUrl();
  // The SOCKS5 proxy host ("host" or "host:port"), empty when none is configured.
  std::string GetSock5ProxyHost();

  // Reads `<agent_root>/globalcfg/domain.json` (InitCorvexCommon calls it). False, with the
  // file's values left empty and a line on standard error, when the file exists but is not
  // valid; true when it was read or is absent.
  bool Load(const std::string& agent_root);

  // The parse behind Load, on the file's bytes: the values of "update_url" and
  // "socks5_proxy_host" as written (trailing slashes kept; Load removes them), "" for one that
  // is absent. False, with both values empty and `*problem` (when given) set to why, when the
  // text is not a JSON object or either member is present but not a string.
  static bool ParseFileText(const std::string& content, std::string& update_url,
                            std::string& proxy_host, const char** problem = nullptr);

  static constexpr const char kFileSuffix[] = "/globalcfg/domain.json";
  static constexpr const char kUpdateUrlVariable[] = "ORVANE_UPDATE_URL";
  static constexpr const char kProxyHostVariable[] = "ORVANE_SOCKS5_PROXY_HOST";

 private:
  CGlobalDomainConfig() = default;

  zvt::Mutex mutex_;
  std::string update_url_ ZVT_GUARDED_BY(mutex_);  // from the file
  std::string proxy_host_ ZVT_GUARDED_BY(mutex_);  // from the file
};

#endif  // CORVEX_DOMAIN_CONFIG_H_
