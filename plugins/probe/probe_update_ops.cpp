/*
 * Implements the probe operations that call the exception report service and the HTTP service;
 * AddUpdateOps registers them with ProbeOps. Each handler first reads and range-checks its
 * arguments with the probe_args helpers, then fetches its service with FetchService, makes one
 * blocking call and turns the answer into reply members through Results. The get, post and
 * download handlers read their optional transfer members through TransferArgs. Most HTTP handlers
 * end in HttpOutcome, which adds the service's codes on failure. A fetched response body goes
 * through AddBody, and redirect entries use one member layout, built by RedirectEntry, both in
 * replies and in the "info" argument of "download_redirect".
 */
#include "probe_update_ops.h"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "orvane/exception_report_service.h"
#include "orvane/http_service.h"
#include "probe_args.h"
#include "probe_extra_info.h"
#include "probe_ops.h"

namespace probe {

namespace {

using rapidjson::Value;

// Limits for "timeout_ms". kMaxTimeoutMs is far below the int32 maximum, so the later
// static_cast<int32_t> of a checked timeout keeps its value.
constexpr int64_t kDefaultTimeoutMs = 30000;
constexpr int64_t kMaxTimeoutMs = 600000;
// Bounds for arguments that are cast to int or int32_t before a service call; checking them here
// means the cast never changes the number.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// An absent member is not an error: `out` keeps the value the caller set, such as Transfer's
// defaults. A present member of the wrong type or outside min..max fails through IntegerArg with
// its error text.
bool OptionalIntegerArg(const Value& request, const char* name, int64_t min, int64_t max,
                        int64_t& out, std::string& error) {
  if (Member(request, name) == nullptr) return true;
  return IntegerArg(request, name, min, max, out, error);
}

// The transfer options every HTTP operation may take; the service hands them to its client
// unchanged.
struct Transfer {
  // Defaults used when the request omits the member: a request with only "url" gets a 30000 ms
  // timeout, option 0 and all three flags false.
  int64_t timeout_ms = kDefaultTimeoutMs;
  int64_t option = 0;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
};

// The checks short-circuit, so the first bad member's text is left in `error` and later members
// are not read.
bool TransferArgs(const Value& request, Transfer& transfer, std::string& error) {
  return OptionalIntegerArg(request, "timeout_ms", 1, kMaxTimeoutMs, transfer.timeout_ms, error) &&
         OptionalIntegerArg(request, "option", 0, 255, transfer.option, error) &&
         OptionalBoolArg(request, "flag_a", transfer.flag_a, error) &&
         OptionalBoolArg(request, "flag_b", transfer.flag_b, error) &&
         OptionalBoolArg(request, "flag_c", transfer.flag_c, error);
}

// The answer of an HTTP operation: on failure the service's codes and an error text.
// A response body in the reply: as "body" when it is UTF-8 text, else as "body_base64". The host
// leaves text that is not UTF-8 out of an envelope, which would drop the whole reply's data.
struct NullOutput {
  // Validate needs an output stream to copy each code point into; this one discards every
  // character, so AddBody only checks the body.
  void Put(char /*c*/) {}
};

void AddBody(const std::string& body, Results& results) {
  rapidjson::MemoryStream in(body.data(), body.size());
  NullOutput ignored;
  bool valid = true;
  while (valid && in.Tell() < body.size()) valid = rapidjson::UTF8<>::Validate(in, ignored);
  if (valid) {
    results.Add("body", body);
    return;
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Every started group of 3 input bytes becomes 4 output characters: 4 bytes give (4 + 2) / 3 * 4
  // = 8.
  encoded.reserve((body.size() + 2) / 3 * 4);
  // Packs up to three bytes into a 24-bit group and emits four 6-bit digits, padding a short final
  // group with '='. For "ab": left is 2, group is 0x616200, and the digits are 24, 22 and 8,
  // giving "YWI=".
  for (size_t i = 0; i < body.size(); i += 3) {
    const size_t left = body.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(body[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(body[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(body[i + 2]);
    encoded += kAlphabet[(group >> 18) & 63];
    encoded += kAlphabet[(group >> 12) & 63];
    encoded += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    encoded += left > 2 ? kAlphabet[group & 63] : '=';
  }
  results.Add("body_base64", encoded);
}

// On success nothing is added, so any body a caller added stays the only result. On failure the
// four codes from `result` are added beside whatever the caller already added.
bool HttpOutcome(bool ok, const HttpResult& result, Results& results, std::string& error) {
  if (ok) return true;
  results.Add("http_code", static_cast<int64_t>(result.http_code));
  results.Add("curl_code", static_cast<int64_t>(result.curl_code));
  results.Add("detail", static_cast<int64_t>(result.detail));
  results.Add("unchanged", static_cast<int64_t>(result.unchanged));
  error = "the service answered false";
  return false;
}

// Text copies each string into the reply's allocator. The member names match those
// DownloadRedirectOp reads from "info", so an entry from "redirect" can be sent back unchanged.
Value RedirectEntry(const RedirectFileInfo& info, rapidjson::Document::AllocatorType& allocator) {
  Value entry(rapidjson::kObjectType);
  entry.AddMember("name", Text(info.name, allocator), allocator);
  entry.AddMember("md5", Text(info.md5, allocator), allocator);
  entry.AddMember("proxyPath", Text(info.proxyPath, allocator), allocator);
  entry.AddMember("proxyPort", info.proxyPort, allocator);
  entry.AddMember("redirectPath", Text(info.redirectPath, allocator), allocator);
  return entry;
}

// "report_error": ReportErrorLog(logdata, with_mem_info, extra_json).
bool ReportErrorOp(const OpContext& context, const Value& request, Results& results,
                   std::string& error) {
  std::string logdata;
  bool with_mem_info = false;
  std::string extra_json;
  if (!StringArg(request, "logdata", logdata, error) ||
      !OptionalBoolArg(request, "with_mem_info", with_mem_info, error) ||
      !OptionalStringArg(request, "extra_json", extra_json, error)) {
    return false;
  }
  RefPtr<IExceptionReportService> reports;
  // The service is fetched only after the arguments pass, so a malformed request reports its
  // argument error even when the service is missing.
  if (!FetchService(context, orvane::kExceptionReportServiceName, reports, error)) return false;
  if (reports->ReportErrorLog(logdata, with_mem_info, extra_json)) return true;
  error = "the report was not posted";
  return false;
}

// "report_kill": ReportKillInfo(kill_info, kill_reason, trace_back).
bool ReportKillOp(const OpContext& context, const Value& request, Results& results,
                  std::string& error) {
  std::string kill_info;
  int64_t kill_reason = 0;
  std::string trace_back;
  if (!StringArg(request, "kill_info", kill_info, error) ||
      !IntegerArg(request, "kill_reason", kInt32Min, kInt32Max, kill_reason, error) ||
      !OptionalStringArg(request, "trace_back", trace_back, error)) {
    return false;
  }
  RefPtr<IExceptionReportService> reports;
  if (!FetchService(context, orvane::kExceptionReportServiceName, reports, error)) return false;
  // The range check against kInt32Min..kInt32Max keeps kill_reason's value through the cast to
  // int.
  if (reports->ReportKillInfo(kill_info, static_cast<int>(kill_reason), trace_back)) return true;
  error = "the report was not posted";
  return false;
}

// "set_extra_info": the probe's provider answers `text` from now on (or, with
// `never_answers`, never returns).
bool SetExtraInfoOp(const OpContext& context, const Value& request, Results& results,
                    std::string& error) {
  std::string text;
  bool never_answers = false;
  if (!StringArg(request, "text", text, error) ||
      !OptionalBoolArg(request, "never_answers", never_answers, error)) {
    return false;
  }
  RefPtr<IExceptionReportService> reports;
  // Fetching the service before touching extra_info means a missing service leaves the provider's
  // text and mode as they were.
  if (!FetchService(context, orvane::kExceptionReportServiceName, reports, error)) return false;
  // Both settings are stored before the provider is installed, so it answers with the new text
  // from the moment it is installed. An absent "never_answers" resets the mode to false on every
  // call.
  context.extra_info->Set(text);
  context.extra_info->SetNeverAnswers(never_answers);
  const bool installed = reports->SetExtraInfoProvider(context.extra_info);
  // "result" is added whether or not installation succeeded, so the reply always shows the
  // service's answer.
  results.Add("result", installed);
  if (!installed) error = "SetExtraInfoProvider answered false";
  return installed;
}

bool HttpGetOp(const OpContext& context, const Value& request, Results& results,
               std::string& error) {
  std::string url;
  Transfer transfer;
  if (!StringArg(request, "url", url, error) || !TransferArgs(request, transfer, error)) {
    return false;
  }
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  std::string body;
  HttpResult result;
  // HttpGet takes the timeout and all three flags but not "option".
  const bool ok = http->HttpGet(url, body, result, 0, static_cast<int32_t>(transfer.timeout_ms),
                                transfer.flag_c, transfer.flag_a, transfer.flag_b);
  if (ok) AddBody(body, results);
  return HttpOutcome(ok, result, results, error);
}

bool HttpPostOp(const OpContext& context, const Value& request, Results& results,
                std::string& error) {
  std::string url;
  std::string body;
  Transfer transfer;
  if (!StringArg(request, "url", url, error) || !StringArg(request, "body", body, error) ||
      !TransferArgs(request, transfer, error)) {
    return false;
  }
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  std::string response;
  HttpResult result;
  // HttpPost takes only flag_b of the flags.
  const bool ok = http->HttpPost(url, body, response, result,
                                 static_cast<int32_t>(transfer.timeout_ms), transfer.flag_b);
  if (ok) AddBody(response, results);
  return HttpOutcome(ok, result, results, error);
}

// "download" (DownloadFile) and "download_if_changed" (DownloadIfChanged).
bool DownloadCall(const OpContext& context, const Value& request, Results& results,
                  std::string& error, bool if_changed) {
  std::string url;
  std::string path;
  Transfer transfer;
  if (!StringArg(request, "url", url, error) || !StringArg(request, "path", path, error) ||
      !TransferArgs(request, transfer, error)) {
    return false;
  }
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  HttpResult result;
  // "option" was checked to 0..255, so the cast to uint8_t keeps its value.
  const auto option = static_cast<uint8_t>(transfer.option);
  const auto timeout_ms = static_cast<int32_t>(transfer.timeout_ms);
  // DownloadIfChanged takes only flag_c, while DownloadFile takes all three flags.
  const bool ok =
      if_changed ? http->DownloadIfChanged(path, url, result, option, timeout_ms, transfer.flag_c)
                 : http->DownloadFile(path, url, result, option, timeout_ms, transfer.flag_c,
                                      transfer.flag_a, transfer.flag_b);
  return HttpOutcome(ok, result, results, error);
}

bool DownloadOp(const OpContext& context, const Value& request, Results& results,
                std::string& error) {
  return DownloadCall(context, request, results, error, false);
}

bool DownloadIfChangedOp(const OpContext& context, const Value& request, Results& results,
                         std::string& error) {
  return DownloadCall(context, request, results, error, true);
}

bool NakedDownloadOp(const OpContext& context, const Value& request, Results& results,
                     std::string& error) {
  std::string url;
  std::string path;
  int64_t port = 0;
  std::string md5;
  Transfer transfer;
  if (!StringArg(request, "url", url, error) || !StringArg(request, "path", path, error) ||
      !IntegerArg(request, "port", kInt32Min, kInt32Max, port, error) ||
      !StringArg(request, "md5", md5, error) || !TransferArgs(request, transfer, error)) {
    return false;
  }
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  HttpResult result;
  const bool ok = http->NakedDownLoad(path, url, result, static_cast<int32_t>(port), md5,
                                      static_cast<int32_t>(transfer.timeout_ms));
  return HttpOutcome(ok, result, results, error);
}

// "redirect": RequestMultiFileRedirectInfo for the named files. The entries come back filled
// as far as the lookup got, also when it failed.
bool RedirectOp(const OpContext& context, const Value& request, Results& results,
                std::string& error) {
  RedirectInfoRequest lookup;
  std::list<std::string> plugins;
  std::list<std::string> support;
  // The main file's name is written straight into the lookup; the plugin and support names are
  // gathered in lists first.
  if (!StringArg(request, "main", lookup.mainFile.name, error) ||
      !NameListArg(request, "plugins", plugins, error) ||
      !NameListArg(request, "support", support, error)) {
    return false;
  }
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  // Each entry starts with only its name set; the service fills the other fields.
  for (const std::string& name : plugins) lookup.pluginFiles.emplace_back().name = name;
  for (const std::string& name : support) lookup.supportFiles.emplace_back().name = name;
  HttpResult result;
  const bool ok = http->RequestMultiFileRedirectInfo(lookup, result);

  // The entries are reported even when the lookup failed, so a failing reply shows how far the
  // service got, followed by the codes HttpOutcome adds.
  auto& allocator = results.allocator();
  Value main_entry = RedirectEntry(lookup.mainFile, allocator);
  results.Add("main", main_entry);
  // Walks both lists with one loop, pairing each reply member name with the list it reports.
  for (const auto& [member, entries] : {std::make_pair("plugins", &lookup.pluginFiles),
                                        std::make_pair("support", &lookup.supportFiles)}) {
    Value list(rapidjson::kArrayType);
    for (const RedirectFileInfo& info : *entries) {
      list.PushBack(RedirectEntry(info, allocator), allocator);
    }
    results.Add(member, list);
  }
  return HttpOutcome(ok, result, results, error);
}

// "download_redirect": DownloadRedirectFile(path, info, check_local).
bool DownloadRedirectOp(const OpContext& context, const Value& request, Results& results,
                        std::string& error) {
  std::string path;
  bool check_local = false;
  if (!StringArg(request, "path", path, error) ||
      !OptionalBoolArg(request, "check_local", check_local, error)) {
    return false;
  }
  const Value* info_value = Member(request, "info");
  // The error text tells apart a missing "info" and one that is not an object.
  if (info_value == nullptr || !info_value->IsObject()) {
    error = info_value == nullptr ? "missing \"info\"" : "not an object: \"info\"";
    return false;
  }
  RedirectFileInfo info;
  int64_t proxy_port = 0;
  // Every member of "info" is optional; an absent string keeps RedirectFileInfo's default, and an
  // absent port gives 0.
  if (!OptionalStringArg(*info_value, "name", info.name, error) ||
      !OptionalStringArg(*info_value, "md5", info.md5, error) ||
      !OptionalStringArg(*info_value, "proxyPath", info.proxyPath, error) ||
      !OptionalIntegerArg(*info_value, "proxyPort", kInt32Min, kInt32Max, proxy_port, error) ||
      !OptionalStringArg(*info_value, "redirectPath", info.redirectPath, error)) {
    return false;
  }
  info.proxyPort = static_cast<int32_t>(proxy_port);
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  HttpResult result;
  return HttpOutcome(http->DownloadRedirectFile(path, info, result, check_local), result, results,
                     error);
}

// "download_records": the service's table, key to {http_code, curl_code, detail}.
bool DownloadRecordsOp(const OpContext& context, const Value& /*request*/, Results& results,
                       std::string& error) {
  RefPtr<IHttpService> http;
  if (!FetchService(context, orvane::kHttpServiceName, http, error)) return false;
  std::map<std::string, DownloadRecord> records;
  // The table is added even when the service reports no records, so a failing reply still carries
  // "records", possibly {}.
  const bool any = http->GetDownloadRecords(records);
  auto& allocator = results.allocator();
  Value table(rapidjson::kObjectType);
  for (const auto& [key, record] : records) {
    Value entry(rapidjson::kObjectType);
    entry.AddMember("http_code", record.http_code, allocator);
    entry.AddMember("curl_code", record.curl_code, allocator);
    entry.AddMember("detail", record.detail, allocator);
    table.AddMember(Text(key, allocator), entry, allocator);
  }
  results.Add("records", table);
  if (!any) error = "no download records";
  return any;
}

}  // namespace

// ProbeOps::Add replaces an existing handler, so if another handler is registered under one of
// these names, whichever is added last serves it.
void AddUpdateOps(ProbeOps& ops) {
  ops.Add("report_error", ReportErrorOp);
  ops.Add("report_kill", ReportKillOp);
  ops.Add("set_extra_info", SetExtraInfoOp);
  ops.Add("http_get", HttpGetOp);
  ops.Add("http_post", HttpPostOp);
  ops.Add("download", DownloadOp);
  ops.Add("download_if_changed", DownloadIfChangedOp);
  ops.Add("naked_download", NakedDownloadOp);
  ops.Add("redirect", RedirectOp);
  ops.Add("download_redirect", DownloadRedirectOp);
  ops.Add("download_records", DownloadRecordsOp);
}

}  // namespace probe
