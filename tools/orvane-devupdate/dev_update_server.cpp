#include "dev_update_server.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "console_page.h"
#include "zvt/algorithm_util.h"
#include "zvt/json_check.h"
#include "zvt/zip_util.h"

namespace orvane {
namespace devupdate {

namespace {

using rapidjson::Value;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kJson[] = "application/json";
constexpr char kAccepted[] = R"({"code":0})";
// What a faulted answer carries: JSON-looking, so that a cut copy of it is plausible too.
constexpr char kFaultBody[] = R"({"code":-1,"msg":"fault injected by orvane-devupdate"})";
// Not JSON, not UTF-8, and not a digest either.
constexpr char kGarbageBody[] = "\xff\xfe<garbage>{{{\x01\x02 not json";
// Workers that answer requests other than event streams.
constexpr size_t kRequestWorkers = 8;
// The most files the console lists.
constexpr size_t kMaxListedFiles = 1000;
// The page and its parts may load only themselves: no inline script, nothing from elsewhere.
constexpr char kConsolePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// How much longer than what is sent the close_mid_body answer claims to be.
constexpr size_t kMissingBodyBytes = 4096;

Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A request path fit for an event line: printable ASCII kept, every other byte as '?', so a
// hostile path cannot break the JSON line or its UTF-8.
std::string PrintablePath(const std::string& path) {
  std::string printable;
  for (char c : path) printable += (c >= 0x20 && c < 0x7f) ? c : '?';
  return printable;
}

const Value* StringMember(const Value& object, const char* name) {
  const auto member = object.FindMember(name);
  return member != object.MemberEnd() && member->value.IsString() ? &member->value : nullptr;
}

std::string StringOf(const Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// True when the request's If-Modified-Since is a valid date not older than `modified`.
bool NotModifiedSince(const httplib::Request& request, std::time_t modified) {
  if (!request.has_header("If-Modified-Since")) return false;
  std::time_t since = 0;
  return UpdateTree::ParseHttpDate(request.get_header_value("If-Modified-Since"), since) &&
         modified <= since;
}

// Dates the answer with `modified`; true (the answer set to 304) when the request's copy is
// not older, so the caller sends no body.
bool AnswerNotModified(const httplib::Request& request, std::time_t modified,
                       httplib::Response& response) {
  response.set_header("Last-Modified", UpdateTree::HttpDate(modified));
  if (!NotModifiedSince(request, modified)) return false;
  response.status = 304;
  return true;
}

}  // namespace

DevUpdateServer::DevUpdateServer(const UpdateTree* tree, Options options, EventWriter* events)
    : tree_(tree),
      key_(std::move(options.key)),
      max_body_bytes_(options.max_body_bytes),
      events_(events),
      store_(options.store),
      symbolizer_(options.symbolizer),
      keep_alive_(options.keep_alive),
      faults_(options.faults) {
  server_.set_payload_max_length(max_body_bytes_);
  // Workers for the open event streams on top of the library's default for requests, so
  // that a full set of streams leaves reports and downloads their usual number.
  server_.new_task_queue = [] {
    return new httplib::ThreadPool(kRequestWorkers + kMaxEventStreams);  // owned by the library
  };
  // Routes match in the order they were added: the console's before the file tree's.
  if (store_ != nullptr) AddConsoleRoutes();
  server_.Post("/update", [this](const httplib::Request& request, httplib::Response& response) {
    if (!ApplyFaults(request, response)) HandleReport(request, response);
  });
  server_.Post("/file_policy/zazo_files",
               [this](const httplib::Request& request, httplib::Response& response) {
                 if (!ApplyFaults(request, response)) HandleRedirect(request, response);
               });
  server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    if (!ApplyFaults(request, response)) HandleGet(request, response);
  });
  server_.Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    if (!ApplyFaults(request, response)) response.status = 404;
  });
  // The HTTP library answers an over-long body with 413 before any route sees it; a report
  // refused that way still gets its event.
  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (response.status == 413 && request.path == "/update") {
          events_->WriteReason("bad_report",
                               "body over " + std::to_string(max_body_bytes_) + " bytes");
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
}

int DevUpdateServer::Bind(int port) {
  if (port == 0) return server_.bind_to_any_port(kLoopback);
  return server_.bind_to_port(kLoopback, port) ? port : -1;
}

bool DevUpdateServer::Serve() { return server_.listen_after_bind(); }

void DevUpdateServer::WaitUntilServing() const {
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevUpdateServer::Stop() {
  // The listener waits for its workers, and a worker serving an event stream ends when the
  // store is closed.
  if (store_ != nullptr) store_->Close();
  server_.stop();
}

void DevUpdateServer::AddConsoleRoutes() {
  const auto fixed = [this](const char* path, const char* type, const char* content) {
    server_.Get(path,
                [type, content](const httplib::Request& /*request*/, httplib::Response& response) {
                  response.set_header("Content-Security-Policy", kConsolePolicy);
                  response.set_header("X-Content-Type-Options", "nosniff");
                  response.set_header("Cache-Control", "no-store");
                  response.set_content(content, type);
                });
  };
  fixed(kConsolePagePath, "text/html; charset=utf-8", ConsoleHtml());
  fixed(kConsoleStylePath, "text/css; charset=utf-8", ConsoleCss());
  fixed(kConsoleScriptPath, "text/javascript; charset=utf-8", ConsoleJs());
  server_.Get(kConsoleReportsPath,
              [this](const httplib::Request& /*request*/, httplib::Response& response) {
                response.set_header("Cache-Control", "no-store");
                response.set_content(store_->ToJson(), kJson);
              });
  server_.Get(kConsoleFilesPath, [this](const httplib::Request& /*request*/,
                                        httplib::Response& response) { HandleFiles(response); });
  server_.Get(kConsoleEventsPath, [this](const httplib::Request& /*request*/,
                                         httplib::Response& response) { HandleEvents(response); });
}

void DevUpdateServer::HandleFiles(httplib::Response& response) {
  bool truncated = false;
  const std::vector<std::string> files = tree_->ListFiles(kMaxListedFiles, &truncated);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("files");
  writer.StartArray();
  for (const std::string& relative : files) {
    std::string file;
    if (tree_->Resolve(relative, file) != UpdateTree::Lookup::kFound) continue;
    const std::string md5 = UpdateTree::FileMd5Hex(file);
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    writer.StartObject();
    writer.Key("path");
    writer.String(relative.data(), static_cast<rapidjson::SizeType>(relative.size()));
    writer.Key("bytes");
    writer.Int64(in ? static_cast<int64_t>(in.tellg()) : -1);
    writer.Key("md5");
    writer.String(md5.data(), static_cast<rapidjson::SizeType>(md5.size()));
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("truncated");
  writer.Bool(truncated);
  writer.EndObject();
  response.set_header("Cache-Control", "no-store");
  response.set_content(std::string(buffer.GetString(), buffer.GetSize()), kJson);
}

// A server-sent event stream: "change" with the store's version whenever it changes, a
// comment line when idle. Each stream holds one worker of the HTTP library while it is open
// (the number is bounded by the store); the report handlers only bump the version and never
// wait for a stream, so a slow reader delays nobody but itself.
void DevUpdateServer::HandleEvents(httplib::Response& response) {
  if (!store_->OpenStream()) {
    response.status = 503;
    response.set_header("Retry-After", "5");
    response.set_content("too many event streams open", "text/plain");
    return;
  }
  response.set_header("Cache-Control", "no-store");
  // A stream that ends (the server stops) takes its connection with it, rather than leaving
  // it open for another request that would hold up the stop.
  response.set_header("Connection", "close");
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, seen = uint64_t{0}, first = true](size_t /*offset*/, httplib::DataSink& sink) mutable {
        const uint64_t now = first ? store_->version() : store_->WaitForChange(seen, keep_alive_);
        if (store_->closed()) {
          sink.done();
          return true;
        }
        std::string text;
        if (first || now != seen) {
          text = "event: change\ndata: " + std::to_string(now) + "\n\n";
        } else {
          text = ": idle\n\n";
        }
        first = false;
        seen = now;
        return sink.write(text.data(), text.size());
      },
      [this](bool /*success*/) { store_->CloseStream(); });
}

void DevUpdateServer::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  faults_ = faults;
}

Faults DevUpdateServer::faults() const {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  return faults_;
}

bool DevUpdateServer::ApplyFaults(const httplib::Request& request, httplib::Response& response) {
  const Faults now = faults();
  if (now.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(now.delay_ms));
  if (now.status == 0 && !now.garbage && !now.close_mid_body) return false;

  response.status = now.status != 0 ? now.status : 200;
  std::string body = now.garbage ? std::string(kGarbageBody) : std::string(kFaultBody);
  if (now.close_mid_body) {
    // The provider sends what it has, then refuses to go on: the library closes the
    // connection with the declared length unmet.
    const size_t declared = body.size() + kMissingBodyBytes;
    response.set_content_provider(
        declared, kJson, [body](size_t offset, size_t /*length*/, httplib::DataSink& sink) {
          if (offset != 0) return false;
          sink.write(body.data(), body.size());
          return true;
        });
  } else {
    response.set_content(body, kJson);
  }

  rapidjson::Document event(rapidjson::kObjectType);
  auto& allocator = event.GetAllocator();
  event.AddMember("event", "faulted", allocator);
  event.AddMember("method", Text(PrintablePath(request.method), allocator), allocator);
  event.AddMember("path", Text(PrintablePath(request.path), allocator), allocator);
  event.AddMember("status", response.status, allocator);
  event.AddMember("garbage", now.garbage, allocator);
  event.AddMember("close_mid_body", now.close_mid_body, allocator);
  events_->Write(event);
  return true;
}

void DevUpdateServer::RefuseReport(const std::string& reason, httplib::Response& response) {
  events_->WriteReason("bad_report", reason);
  rapidjson::Document answer(rapidjson::kObjectType);
  answer.AddMember("code", -1, answer.GetAllocator());
  answer.AddMember("msg", Text(reason, answer.GetAllocator()), answer.GetAllocator());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  answer.Accept(writer);
  response.status = 400;
  response.set_content(std::string(buffer.GetString(), buffer.GetSize()), kJson);
}

void DevUpdateServer::HandleReport(const httplib::Request& request, httplib::Response& response) {
  UnsealedReport report = UnsealReport(request.body, key_, max_body_bytes_);
  if (!report.ok) return RefuseReport(report.reason, response);
  rapidjson::Document& inner = report.inner;

  rapidjson::Document event(rapidjson::kObjectType);
  auto& allocator = event.GetAllocator();
  event.AddMember("event", "report", allocator);

  const Value* type = StringMember(inner, "type");
  const Value* file_type = StringMember(inner, "file_type");
  const bool is_dump = type != nullptr && StringOf(*type) == "log" && file_type != nullptr &&
                       StringOf(*file_type) == "dump";
  std::string stored;
  size_t dump_bytes = 0;
  if (is_dump) {
    const auto logdata = inner.FindMember("logdata");
    if (logdata == inner.MemberEnd() || !logdata->value.IsString()) {
      return RefuseReport("dump upload without a string \"logdata\"", response);
    }
    const Value* compress = StringMember(inner, "compress");
    if (inner.HasMember("compress") && (compress == nullptr || StringOf(*compress) != "zlib")) {
      return RefuseReport("dump upload \"compress\" is not \"zlib\"", response);
    }
    const std::string packed = zvt::CAlgorithmUtil::fromBase64(StringOf(logdata->value));
    if (packed.empty()) return RefuseReport("dump \"logdata\" is not Base64", response);
    const std::string content = zvt::CZipUtil::zlibUncompress(packed);
    if (content.empty()) return RefuseReport("dump \"logdata\" does not inflate", response);
    const Value* logfile = StringMember(inner, "logfile");
    if (!tree_->StoreDump(logfile != nullptr ? StringOf(*logfile) : std::string(), content,
                          stored)) {
      events_->WriteError("cannot store a dump below " + tree_->root() + "/dumps");
      response.status = 500;
      return;
    }
    dump_bytes = content.size();
    // The dump itself is on disk; the event shows how long its text was.
    logdata->value.SetUint64(logdata->value.GetStringLength());
  }

  Value copy(inner, allocator);
  event.AddMember("report", copy, allocator);
  if (is_dump) {
    event.AddMember("stored", Text(stored, allocator), allocator);
    event.AddMember("bytes", static_cast<uint64_t>(dump_bytes), allocator);
  }
  events_->Write(event);
  if (store_ != nullptr) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const uint64_t id = store_->Add(event["report"], stored, dump_bytes, now_ms);
    if (is_dump && symbolizer_ != nullptr) symbolizer_->Enqueue(id, stored);
  }
  response.set_content(kAccepted, kJson);
}

void DevUpdateServer::HandleRedirect(const httplib::Request& request, httplib::Response& response) {
  rapidjson::Document body;
  std::string reason;
  const zvt::JsonCheck check =
      zvt::ParseCheckedJson(request.body.data(), request.body.size(), body);
  const Value* paths = nullptr;
  if (check != zvt::JsonCheck::kOk) {
    reason = std::string("body is not JSON: ") + zvt::JsonCheckText(check);
  } else if (!body.IsObject()) {
    reason = "body is not a JSON object";
  } else {
    const auto member = body.FindMember("filePaths");
    if (member != body.MemberEnd() && member->value.IsArray()) paths = &member->value;
    if (paths == nullptr) reason = "no \"filePaths\" array";
  }
  if (!reason.empty()) {
    events_->WriteReason("bad_redirect", reason);
    response.status = 400;
    response.set_content(R"({"code":0,"data":[]})", kJson);
    return;
  }

  rapidjson::Document answer(rapidjson::kObjectType);
  auto& allocator = answer.GetAllocator();
  Value data(rapidjson::kArrayType);
  for (const Value& requested : paths->GetArray()) {
    if (!requested.IsString()) continue;
    std::string relative = StringOf(requested);
    if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    std::string file;
    if (tree_->Resolve(relative, file) != UpdateTree::Lookup::kFound) continue;
    const std::string md5 = UpdateTree::FileMd5Hex(file);
    if (md5.empty()) continue;
    Value element(rapidjson::kObjectType);
    element.AddMember("redirectPath", Text("/" + relative, allocator), allocator);
    element.AddMember("md5", Text(md5, allocator), allocator);
    data.PushBack(element, allocator);
  }
  const rapidjson::SizeType found = data.Size();
  answer.AddMember("code", 1, allocator);
  answer.AddMember("data", data, allocator);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  answer.Accept(writer);
  response.set_content(std::string(buffer.GetString(), buffer.GetSize()), kJson);

  rapidjson::Document event(rapidjson::kObjectType);
  auto& event_allocator = event.GetAllocator();
  event.AddMember("event", "redirect", event_allocator);
  Value request_copy(body, event_allocator);
  event.AddMember("request", request_copy, event_allocator);
  event.AddMember("found", found, event_allocator);
  events_->Write(event);
}

void DevUpdateServer::HandleGet(const httplib::Request& request, httplib::Response& response) {
  const std::string relative = request.path.size() > 1 ? request.path.substr(1) : std::string();
  std::string file;
  const UpdateTree::Lookup lookup = tree_->Resolve(relative, file);
  if (lookup == UpdateTree::Lookup::kFound) return ServeFile(request, file, response);
  if (lookup == UpdateTree::Lookup::kRefused) {
    response.status = 403;
    return;
  }
  static constexpr char kDigestSuffix[] = ".md5";
  constexpr size_t kSuffixLength = sizeof(kDigestSuffix) - 1;
  if (relative.size() > kSuffixLength &&
      relative.compare(relative.size() - kSuffixLength, kSuffixLength, kDigestSuffix) == 0) {
    const UpdateTree::Lookup digested =
        tree_->Resolve(relative.substr(0, relative.size() - kSuffixLength), file);
    if (digested == UpdateTree::Lookup::kFound) return ServeComputedMd5(request, file, response);
    if (digested == UpdateTree::Lookup::kRefused) {
      response.status = 403;
      return;
    }
  }
  response.status = 404;
}

void DevUpdateServer::ServeFile(const httplib::Request& request, const std::string& path,
                                httplib::Response& response) {
  std::time_t modified = 0;
  std::string content;
  if (!UpdateTree::ModificationTime(path, modified) || !ReadWholeFile(path, content)) {
    response.status = 500;
    return;
  }
  if (AnswerNotModified(request, modified, response)) return;
  response.set_content(content, "application/octet-stream");
}

void DevUpdateServer::ServeComputedMd5(const httplib::Request& request, const std::string& path,
                                       httplib::Response& response) {
  std::time_t modified = 0;
  const std::string md5 = UpdateTree::FileMd5Hex(path);
  if (md5.empty() || !UpdateTree::ModificationTime(path, modified)) {
    response.status = 500;
    return;
  }
  // The digest changes exactly when its file does, so it carries the file's date.
  if (AnswerNotModified(request, modified, response)) return;
  response.set_content(md5, "text/plain");
}

}  // namespace devupdate
}  // namespace orvane
