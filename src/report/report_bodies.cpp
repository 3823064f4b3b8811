// The report bodies: error logs, kill reports and crash reports, and what they say about memory.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "corvex/domain_config.h"
#include "host_facts.h"
#include "http_service_impl.h"
#include "log_quote.h"
#include "orvane/common_service.h"
#include "orvane/log_service.h"
#include "orvane/path_service.h"
#include "orvane/service_provider.h"
#include "report_internal.h"
#include "service_log.h"
#include "spool_delivery.h"
#include "zvt/algorithm_util.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/fs_path.h"
#include "zvt/json_check.h"
#include "zvt/lock_util.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/time_util.h"
#include "zvt/tool_util.h"
#include "zvt/zip_util.h"

namespace orvane {

namespace report_internal {

// Takes the six figures from the options' memory hook when one is set, else from the system, then
// adds "mem_enough" (1 or 0 from MemoryEnough) and a "mem_info" text with all six values to
// `extra`.
void AddMemoryMembers(const ExceptionReportOptions& options, rapidjson::Value& extra,
                      rapidjson::Document::AllocatorType& allocator) {
  MemoryFigures m;
  if (options.memory) {
    // The hook's result is ignored; on false the figures keep their zero defaults, and a zero
    // physical total makes MemoryEnough answer true, so "mem_enough" reads 1.
    options.memory(m);
  } else {
    m = CurrentMemoryFigures();
  }
  extra.AddMember("mem_enough", MemoryEnough(m) ? 1 : 0, allocator);
  std::string text;
  zvt::CStringUtil::strprintf(
      text,
      "nPhyTotal: %d, nPhyAva: %d, nVirTotal: %d, nVirAva:%d , nPageAva: %d, nValidCommit: %d",
      m.phys_total, m.phys_avail, m.virt_total, m.virt_avail, m.page_avail, m.commit_valid);
  // This Value constructor copies the characters into `allocator`, so the local `text` may end
  // before the document is serialised.
  extra.AddMember("mem_info", rapidjson::Value(text.data(), text.size(), allocator), allocator);
}

// Builds the "killself" inner object, with `kill_reason` both as its own integer member and folded
// into "extra_info", then serialises and seals it; "" when either step fails, which ReportKillInfo
// treats as not posted.
std::string BuildKillReport(const ExceptionReportOptions& options, const std::string& kill_info,
                            int kill_reason, const std::string& trace_back) {
  const std::string extra = ExtraInfo(kill_reason, kill_info);
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(options);
  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "client_name", GetReportAppName());
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "client_version", orvane::kVersionTag);
  AddString(inner, "plugin_version", PluginVersion(options));
  inner.AddMember("kill_reason", kill_reason, inner.GetAllocator());
  AddString(inner, "kill_info", kill_info);
  AddString(inner, "type", "killself");
  AddString(inner, "trace_back", trace_back);
  AddString(inner, "extra_info", extra);
  AddString(inner, "uuid", Uuid(*common));
  std::string text, body;
  if (!Serialise(inner, text) || !Envelope(options, text, body)) return std::string();
  return body;
}

}  // namespace report_internal
using namespace report_internal;  // NOLINT(google-build-using-namespace)

// ---- Reports

bool SendReport(const std::string& logdata, bool with_mem_info, const std::string& extra_json,
                std::string type) {
  // One snapshot of the options serves the whole report, so a concurrent SetExceptionReportOptions
  // cannot switch the server or key halfway.
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);
  std::string identity_ip = common->GetIdentityIp();
  // An empty identity address is still reported, as the loopback text, rather than failing the
  // report.
  if (identity_ip.empty()) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__, "get ip fail, set it as 127.0.0.1");
    identity_ip = "127.0.0.1";
  }

  rapidjson::Document inner(rapidjson::kObjectType);
  rapidjson::Document::AllocatorType& allocator = inner.GetAllocator();
  AddString(inner, "type", type);
  AddString(inner, "app_name", GetReportAppName());
  AddString(inner, "app_version", orvane::kVersionTag);
  AddString(inner, "plugin_version", PluginVersion(*options));
  AddString(inner, "identity_ip", identity_ip);
  AddString(inner, "uuid", Uuid(*common));
  AddString(inner, "logdata", logdata);

  rapidjson::Value extra(rapidjson::kObjectType);
  // Only a checked JSON object becomes the base of "extra_info"; anything else is dropped
  // silently, e.g. "[1]" parses but leaves `extra` empty, plus the memory members when asked for.
  if (!extra_json.empty()) {
    const std::string text = zvt::WithoutUtf8Bom(ReportText(extra_json));
    rapidjson::Document parsed;
    if (zvt::ParseCheckedJson(text.data(), text.size(), parsed) == zvt::JsonCheck::kOk &&
        parsed.IsObject()) {
      // CopyFrom deep-copies into the report's allocator, so `parsed` may be destroyed when this
      // block ends.
      extra.CopyFrom(parsed, allocator);
    }
  }
  if (with_mem_info) AddMemoryMembers(*options, extra, allocator);
  // AddMember moves `extra` into `inner`; `extra` must not be used after this line.
  inner.AddMember("extra_info", extra, allocator);

  std::string text;
  // A serialisation failure returns before any post, so nothing is logged or spooled for it.
  if (!Serialise(inner, text)) return false;
  std::string body;
  if (!Envelope(*options, text, body)) {
    ServiceLogText(orvane::kLogWarning, kSourceTag, __LINE__, "decode json to string fail");
    return false;
  }
  HttpResult result;
  std::string response;
  const bool posted = PostBody(*options, body, orvane::kReportTimeoutMs, result, response);
  if (!posted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "Report fail, http_code: %d, curl_code: %d", result.http_code, result.curl_code);
  }
  // Runs for success and failure alike with the exact sealed body, so a spooled copy matches what
  // was posted.
  AfterPost(*options, posted, result, body);
  return posted;
}

bool ReportErrorLog(const std::string& logdata, bool with_mem_info, const std::string& extra_json) {
  return SendReport(logdata, with_mem_info, extra_json, "err_log");
}

bool ReportKillInfo(const std::string& kill_info, int kill_reason, const std::string& trace_back) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  // Building happens before the post so that a report that cannot be built is neither posted nor
  // spooled.
  const std::string body = BuildKillReport(*options, kill_info, kill_reason, trace_back);
  if (body.empty()) return false;
  HttpResult result;
  std::string response;
  const bool posted = PostBody(*options, body, orvane::kReportTimeoutMs, result, response);
  if (!posted) {
    ServiceLog(orvane::kLogWarning, kSourceTag, __LINE__,
               "send kill info fail, http_code: %d, curl_code: %d", result.http_code,
               result.curl_code);
  }
  AfterPost(*options, posted, result, body);
  return posted;
}

std::string BuildCrashReport(const std::string& crash_info, const std::string& backtrace,
                             const std::string& client_name, const std::string& client_version,
                             const CrashedProcessFacts* facts) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  // A report made for another process takes the crashed process's own provider text instead of
  // asking this process's provider.
  const std::string extra =
      facts != nullptr ? facts->extra_info : ExtraInfo(orvane::kExtraInfoCrashCode, crash_info);
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);
  zvt::IProcessUtil* process = zvt::GetProcessUtil();
  // The id is 0 when no process utility is available; `facts` overrides it either way.
  uint32_t pid = process != nullptr ? process->GetCurrentProcessId() : 0;
  if (facts != nullptr) pid = facts->pid;

  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "client_name", client_name);
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "client_version", client_version);
  inner.AddMember("crash_pid", pid, inner.GetAllocator());
  AddString(inner, "type", "clientcrash");
  AddString(inner, "crash_info", crash_info);
  AddString(inner, "backtrace_info", backtrace);
  AddString(inner, "extra_info", extra);
  AddString(inner, "plugin_version",
            facts != nullptr ? facts->plugin_version : PluginVersion(*options));
  AddString(inner, "uuid", Uuid(*common));
  std::string text, body;
  if (!Serialise(inner, text) || !Envelope(*options, text, body)) return std::string();
  return body;
}

bool ReportCrashInfo(const std::string& crash_info, const std::string& backtrace,
                     const std::string& client_name, const std::string& client_version,
                     const CrashedProcessFacts* facts) {
  // The body is built with its own options snapshot; the post below fetches the options again.
  const std::string body =
      BuildCrashReport(crash_info, backtrace, client_name, client_version, facts);
  if (body.empty()) return false;
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  HttpResult result;
  std::string response;
  // Crash reports get the longer timeout, 300000 ms against 30000 ms for the others.
  const bool posted = PostBody(*options, body, orvane::kCrashReportTimeoutMs, result, response);
  if (!posted) {
    // Unlike the other reports, a failed crash post is logged at error level together with the
    // quoted server response.
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "Post CrashInfo Fail: %s, http_code: %d, curl_code: %d",
               orvane::QuoteForLog(response).c_str(), result.http_code, result.curl_code);
  }
  AfterPost(*options, posted, result, body);
  return posted;
}

// Figures that cannot be trusted (no physical total, a negative available or page figure) count as
// enough, so a failing probe never reports a shortage.
bool MemoryEnough(const MemoryFigures& m) {
  if (m.phys_total <= 0 || m.phys_avail < 0 || m.page_avail < 0) return true;
  // 64-bit products: KiB figures of a large machine times 100 pass the int range.
  const int64_t total = m.phys_total;
  // Integer division truncates: with a physical total of 8000000 KiB, 399999 KiB available gives
  // 39999900 / 8000000 = 4, below 5, so the verdict is false; 400000 KiB gives 5 and passes.
  return !(int64_t{m.phys_avail} * 100 / total < 5 || int64_t{m.page_avail} * 100 / total < 5);
}

MemoryFigures CurrentMemoryFigures() {
  MemoryFigures m;
  // The call's own verdict is not used here; only the six figures are kept, and the verdict is
  // recomputed by MemoryEnough.
  zvt::CToolUtil::IsMemEnough(m.phys_total, m.phys_avail, m.virt_total, m.virt_avail, m.page_avail,
                              m.commit_valid);
  return m;
}

}  // namespace orvane
