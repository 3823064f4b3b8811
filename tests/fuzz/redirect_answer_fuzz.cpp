// Fuzz target for the redirect lookup's answer: the input is the update server's whole answer
// to RequestMultiFileRedirectInfo, delivered by a fake client, for one fixed request (a main
// file, two plugins and two support listings of the same name). Whatever the answer, the
// lookup must not crash and must keep these invariants:
//   - the names the caller set are never changed;
//   - an entry is either untouched or filled from an element whose redirectPath ends in
//     "/" + the entry's name;
//   - both listings of the shared support name end up alike (every listing is filled);
//   - on true every entry has an md5 and a redirectPath, also when the answer names one plugin
//     twice and another not at all, or gives an empty md5 (seeds plugin_named_twice and
//     support_md5_empty).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fixtures/fake_http_client.h"
#include "http_service_impl.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

constexpr char kBaseUrl[] = "http://update.invalid";
constexpr char kMainName[] = "zazo.dll";
constexpr char kPluginNames[2][8] = {"a.dll", "b.dll"};
constexpr char kSupportName[] = "s.dll";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

RedirectInfoRequest FixedRequest() {
  RedirectInfoRequest request;
  request.mainFile.name = kMainName;
  for (const char* name : kPluginNames) {
    RedirectFileInfo entry;
    entry.name = name;
    request.pluginFiles.push_back(entry);
  }
  RedirectFileInfo support;
  support.name = kSupportName;
  request.supportFiles.push_back(support);
  request.supportFiles.push_back(support);
  return request;
}

bool Untouched(const RedirectFileInfo& entry) {
  return entry.md5.empty() && entry.redirectPath.empty() && entry.proxyPath.empty() &&
         entry.proxyPort == 0;
}

// Untouched, or filled from an element that names this entry.
void CheckEntry(const RedirectFileInfo& entry, const std::string& name) {
  Check(entry.name == name);
  if (Untouched(entry)) return;
  const std::string& path = entry.redirectPath;
  Check(path.size() > name.size() &&
        path.compare(path.size() - name.size(), name.size(), name) == 0 &&
        path[path.size() - name.size() - 1] == '/');
}

bool Same(const RedirectFileInfo& a, const RedirectFileInfo& b) {
  return a.name == b.name && a.md5 == b.md5 && a.redirectPath == b.redirectPath &&
         a.proxyPath == b.proxyPath && a.proxyPort == b.proxyPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zvt::ServiceRegistry* const registry = new zvt::ServiceRegistry();
  orvane_test::FakeHttpClient client;
  client.Script(
      std::string(kBaseUrl) + "/file_policy/zazo_files",
      orvane_test::FakeAnswer::Body(std::string(reinterpret_cast<const char*>(data), size)));
  HttpServiceOptions options;
  options.client = &client;
  options.base_url = [] { return std::string(kBaseUrl); };
  options.proxy_host = [] { return std::string(); };
  options.sleep_ms = [](uint32_t) {};
  options.registry = registry;
  RefPtr<CHttpServiceImpl> service(new CHttpServiceImpl(options));

  RedirectInfoRequest request = FixedRequest();
  HttpResult result;
  const bool ok = service->RequestMultiFileRedirectInfo(request, result);

  Check(client.Calls().size() == 1);
  CheckEntry(request.mainFile, kMainName);
  Check(request.pluginFiles.size() == 2 && request.supportFiles.size() == 2);
  for (size_t i = 0; i < 2; ++i) {
    CheckEntry(request.pluginFiles[i], kPluginNames[i]);
    CheckEntry(request.supportFiles[i], kSupportName);
  }
  Check(Same(request.supportFiles[0], request.supportFiles[1]));
  if (ok) {
    auto filled = [](const RedirectFileInfo& file) {
      return !file.md5.empty() && !file.redirectPath.empty();
    };
    Check(filled(request.mainFile));
    for (const RedirectFileInfo& file : request.pluginFiles) Check(filled(file));
    for (const RedirectFileInfo& file : request.supportFiles) Check(filled(file));
  }
  return 0;
}
