// Dump uploads: the day's quota and the dump body.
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

using namespace report_internal;  // NOLINT(google-build-using-namespace)

// A dump body is by far the largest text a report builds (a 100 MiB dump may be read), so it
// is built with one live copy of the data at each step rather than the generic path's
// several: the compressed bytes go once they are Base64, the Base64 text is appended to the
// inner text as it stands (its alphabet needs no JSON escaping), and the sealed bytes are
// written as hex straight into the envelope. The result is byte for byte what the generic
// writer would produce.
std::string BuildDumpUploadBody(const std::string& content, const std::string& name) {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  std::string logdata;
  {
    const std::string compressed = zvt::CZipUtil::zlibCompress(content);
    if (compressed.empty()) return std::string();
    logdata = zvt::CAlgorithmUtil::toBase64(compressed);
  }
  RefPtr<CCommonServiceImpl> common = TemporaryCommon(*options);

  // Every member but "logdata", which comes last.
  rapidjson::Document inner(rapidjson::kObjectType);
  AddString(inner, "app_name", GetReportAppName());
  AddString(inner, "client_ip", ClientIp(*common));
  AddString(inner, "cur_version", orvane::kVersionTag);
  AddString(inner, "type", "log");
  AddString(inner, "file_type", "dump");
  AddString(inner, "logfile", name);
  inner.AddMember("base64", 1, inner.GetAllocator());
  AddString(inner, "vm_id", "");
  AddString(inner, "uuid", Uuid(*common));
  AddString(inner, "compress", "zlib");
  std::string head;
  if (!Serialise(inner, head) || head.empty() || head.back() != '}') return std::string();
  head.pop_back();

  static constexpr char kLogdataKey[] = ",\"logdata\":\"";
  static constexpr char kInnerEnd[] = "\"}";
  std::string text;
  text.reserve(head.size() + sizeof(kLogdataKey) + logdata.size() + sizeof(kInnerEnd));
  text.append(head).append(kLogdataKey).append(logdata).append(kInnerEnd);
  std::string().swap(logdata);

  std::string sealed;
  zvt::CAlgorithmUtil::xxAesEncrypt(ReportKey(*options), text, sealed);
  std::string().swap(text);
  if (sealed.empty()) return std::string();

  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string body;
  body.reserve(sizeof(kEnvelopeHead) + sealed.size() * 2 + sizeof(kEnvelopeEnd));
  body.append(kEnvelopeHead);
  for (const char byte : sealed) {
    const auto value = static_cast<unsigned char>(byte);
    body.push_back(kHexDigits[value >> 4]);
    body.push_back(kHexDigits[value & 0x0f]);
  }
  body.append(kEnvelopeEnd);
  return body;
}

// Writes the day's dump-upload counter. A counter that cannot be written (a full disk) leaves
// the uploads uncounted; the first such failure of the process says so in the log.
void WriteDumpCounter(const std::string& counter, int64_t uploads) {
  if (zvt::CFileUtil::WriteNewFile(counter, zvt::CStringUtil::IntToString(uploads, nullptr, 10),
                                   false)) {
    return;
  }
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  const int error = zvt::CToolUtil::GetLastErrorCode();
  ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
             "dump upload counter %s not written (error %d); uploads are not counted until it "
             "can be",
             counter.c_str(), error);
}

bool CheckDumpUploadQuota() {
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  const std::string app_dir =
      options->app_dir.empty() ? zvt::CToolUtil::GetApplicationDirPath() : options->app_dir;
  const std::string dir = app_dir + kDumpCounterDir;
  if (!zvt::CDirUtil::IsDir(dir)) zvt::CDirUtil::MakeDirPath(dir);
  // The counters decide what root uploads and which files it deletes: a directory another user
  // could plant names in stops the uploads instead.
  std::string why;
  if (!zvt::CDirUtil::CheckPrivateDir(dir, &why)) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "dump upload counters refused: %s; no dump is uploaded", why.c_str());
    return false;
  }

  ReportDate today;
  if (options->today) {
    today = options->today();
  } else {
    const int64_t now = zvt::CTimeUtil::GetCurrentDataTime();
    today = {zvt::CTimeUtil::GetYear(now), zvt::CTimeUtil::GetMonth(now),
             zvt::CTimeUtil::GetDayOfMonth(now)};
  }
  // No leading zeros: 11 January and 1 November share a name, as earlier versions wrote them.
  std::string name;
  zvt::CStringUtil::strprintf(name, "%s_%d%d%d", GetReportAppName().c_str(), today.year,
                              today.month, today.day);
  const std::string counter = dir + "/" + name;

  if (!zvt::CFileUtil::IsFile(counter)) {
    // A new day: earlier days' counters go.
    zvt::CDirUtil::RemoveAllDirFile(dir);
    WriteDumpCounter(counter, 1);
    return true;
  }
  // A counter that is not a regular file of its own (a link) reads as empty, as an unreadable
  // one does: the upload goes on and nothing is written through the link.
  std::string content;
  if (zvt::CFileUtil::ReadRegularFile(counter, content, orvane::kMaxDumpFileBytes) !=
      zvt::CFileUtil::ReadStatus::kOk) {
    return true;
  }
  if (content.empty()) return true;
  const int64_t uploads = zvt::CStringUtil::StringToInt(content, nullptr, 10);
  if (uploads >= orvane::kMaxDumpsPerDay) return false;
  WriteDumpCounter(counter, uploads + 1);
  return true;
}

bool UploadDumpFile(const std::string& path, const std::string& name) {
  if (path.empty()) return false;
  if (!CheckDumpUploadQuota()) {
    zvt::CFileUtil::RemoveFile(path);
    return true;
  }
  // Only the dump itself is read: a link planted under a dump's name is never followed.
  std::string content;
  if (zvt::CFileUtil::ReadRegularFile(path, content, orvane::kMaxDumpFileBytes) !=
      zvt::CFileUtil::ReadStatus::kOk) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "ReadFile Fail:%s", path.c_str());
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  if (content.empty()) {
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__, "Dump File Empty:%s", path.c_str());
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  const std::string upload_name = name.empty() ? zvt::CFileInfo(path).fileName() : name;
  std::string body = BuildDumpUploadBody(content, upload_name);
  content = std::string();  // the dump's memory is not needed while the body is posted
  if (body.empty()) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "Get Dump Send Buffer Fail");
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  if (body.size() > orvane::kMaxDumpUploadBody) {
    ServiceLogText(orvane::kLogError, kSourceTag, __LINE__, "Dump file too large.");
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  const std::shared_ptr<const ExceptionReportOptions> options = Options();
  HttpResult result;
  std::string response;
  if (!PostBody(*options, body, orvane::kCrashReportTimeoutMs, result, response)) {
    // Dumps are never spooled: they are large, and the next crash brings a fresh one.
    ServiceLog(orvane::kLogError, kSourceTag, __LINE__,
               "PostData2Svr Fail:%s, http_code: %d, curl_code: %d", path.c_str(), result.http_code,
               result.curl_code);
    zvt::CFileUtil::RemoveFile(path);
    return false;
  }
  zvt::CFileUtil::RemoveFile(path);
  NotifyDelivery(true);
  return true;
}

}  // namespace orvane