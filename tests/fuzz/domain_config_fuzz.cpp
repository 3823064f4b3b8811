// Fuzz target for the domain configuration file ("<agent root>/globalcfg/domain.json", read by
// CGlobalDomainConfig::Load through CGlobalDomainConfig::ParseFileText). The first byte of the
// input picks what the rest is:
//   even  the file's bytes: a refused file gives two empty values and a reason; an accepted
//         one gives values that, written into a new file, are read back unchanged;
//   odd   an update URL and a proxy host separated by the first 0xFF, written by the harness
//         as a JSON object (with one more member of another type): always accepted, the
//         values back byte for byte (NUL bytes and bytes that are not UTF-8 included).
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvex/domain_config.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string DomainFile(const std::string& update_url, const std::string& proxy_host) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("other");
  writer.StartArray();
  writer.Int(1);
  writer.EndArray();
  writer.Key("update_url");
  writer.String(update_url.data(), static_cast<rapidjson::SizeType>(update_url.size()));
  writer.Key("socks5_proxy_host");
  writer.String(proxy_host.data(), static_cast<rapidjson::SizeType>(proxy_host.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string update_url = "left over";
  std::string proxy_host = "left over";
  const char* problem = "not set";

  if ((data[0] & 1) != 0) {
    const size_t separator = rest.find('\xFF');
    const std::string url = rest.substr(0, separator);
    const std::string proxy = separator == std::string::npos ? "" : rest.substr(separator + 1);
    Check(CGlobalDomainConfig::ParseFileText(DomainFile(url, proxy), update_url, proxy_host,
                                             &problem));
    Check(problem == nullptr && update_url == url && proxy_host == proxy);
    return 0;
  }

  if (!CGlobalDomainConfig::ParseFileText(rest, update_url, proxy_host, &problem)) {
    Check(problem != nullptr && *problem != '\0' && update_url.empty() && proxy_host.empty());
    return 0;
  }
  Check(problem == nullptr);
  std::string url_again;
  std::string proxy_again;
  Check(CGlobalDomainConfig::ParseFileText(DomainFile(update_url, proxy_host), url_again,
                                           proxy_again));
  Check(url_again == update_url && proxy_again == proxy_host);
  return 0;
}
