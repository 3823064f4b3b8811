/*
 * Keeps the console's reports in a deque ordered by id, oldest first, behind one mutex. Add builds
 * an entry from the report outside the lock, then under the lock takes the next id, links a crash
 * with its dump, drops the oldest past capacity and bumps the version. SetStackPending and
 * SetStack update an entry found by id. ToJson, WaitForChange and the stream slots read or wait on
 * that same version and mutex, and Close wakes every waiter.
 */
#include "report_store.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace orvane {
namespace devupdate {

namespace {

using rapidjson::Value;

// Returns empty for a non-object, a missing member or a non-string value, so callers cannot tell
// these apart from an empty string.
std::string StringMember(const Value& object, const char* name) {
  if (!object.IsObject()) return std::string();
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

std::string Compact(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The member whose text sums a report up in the list.
const char* SummaryMember(const std::string& kind) {
  if (kind == "killself") return "kill_info";
  if (kind == "clientcrash") return "crash_info";
  if (kind == "dump") return "logfile";
  // Any kind not listed above, such as "err_log", is summed up by its "logdata".
  return "logdata";
}

// The kill reasons the resource monitor sends, by name.
const char* KillReasonName(int reason) {
  switch (reason) {
    case 1:
      return "CPU over its limit";
    case 2:
      return "memory over its limit";
    case 3:
      return "a watched thread hangs";
    case 5:
      return "handle count over its limit";
    // Reason 4 and every other unlisted value land here, as does the 0 that Add passes for a
    // missing or non-integer kill_reason.
    default:
      return "unknown reason";
  }
}

void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key,
                 const std::string& text) {
  writer.Key(key);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

ReportStore::ReportStore(size_t capacity, int max_streams)
    : capacity_(capacity == 0 ? 1 : capacity), max_streams_(max_streams) {}

std::string ReportStore::FirstLine(const std::string& text, size_t max_bytes) {
  size_t end = text.find_first_of("\r\n");
  if (end == std::string::npos) end = text.size();
  // Cuts only a line longer than max_bytes, so text[end] is in range. E.g. "héllo" with max_bytes
  // 2 lands on the second byte of "é", backs off to 1 and returns "h".
  if (end > max_bytes) {
    end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return text.substr(0, end);
}

uint64_t ReportStore::Add(const Value& report, const std::string& stored_dump, uint64_t dump_bytes,
                          int64_t received_ms) {
  // The entry is filled outside the lock; only the id, the deque and the version need it.
  Entry entry;
  entry.received_ms = received_ms;
  const std::string type = StringMember(report, "type");
  // A log report whose file_type is "dump" becomes kind "dump", which also picks "logfile" as its
  // summary and makes it a link partner.
  entry.kind = type == "log" && StringMember(report, "file_type") == "dump" ? "dump" : type;
  entry.app = StringMember(report, "app_name");
  // client_name stands in when app_name is missing, empty or not a string.
  if (entry.app.empty()) entry.app = StringMember(report, "client_name");
  entry.plugin_version = StringMember(report, "plugin_version");
  entry.uuid = StringMember(report, "uuid");
  entry.first_line = FirstLine(StringMember(report, SummaryMember(entry.kind)));
  entry.report_json = Compact(report);
  if (entry.kind == "killself") {
    const auto reason = report.FindMember("kill_reason");
    const bool known = reason != report.MemberEnd() && reason->value.IsInt();
    entry.kill_reason_name = KillReasonName(known ? reason->value.GetInt() : 0);
  }
  entry.stored_dump = stored_dump;
  entry.dump_bytes = dump_bytes;

  zvt::MutexLock lock(&mutex_);
  // Ids are taken under the lock and entries are pushed in the same step, so ids are consecutive
  // in deque order; Find relies on this.
  entry.id = next_id_++;
  const uint64_t id = entry.id;
  entries_.push_back(std::move(entry));
  Link(entries_.back());
  while (entries_.size() > capacity_) entries_.pop_front();
  ++version_;
  // Wakes every WaitForChange caller; each returns because the version no longer equals what it
  // saw.
  changed_.SignalAll();
  return id;
}

void ReportStore::Link(Entry& added) {
  const char* partner = nullptr;
  if (added.kind == "clientcrash") partner = "dump";
  if (added.kind == "dump") partner = "clientcrash";
  if (partner == nullptr) return;
  // Searches newest first and skips the new entry itself (already in the deque), entries already
  // linked and other kinds. A crash therefore pairs with the newest unlinked dump of the same app
  // and uuid, and each entry has at most one link.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == added.id || it->linked != 0 || it->kind != partner) continue;
    if (it->app != added.app || it->uuid != added.uuid) continue;
    it->linked = added.id;
    added.linked = it->id;
    return;
  }
}

ReportStore::Entry* ReportStore::Find(uint64_t id) {
  // Ids grow with position, so the held range tells where the entry is.
  if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) return nullptr;
  // E.g. with ids 7..12 held, id 10 is at index 3.
  Entry& entry = entries_[id - entries_.front().id];
  return entry.id == id ? &entry : nullptr;
}

void ReportStore::SetStackPending(uint64_t id) {
  zvt::MutexLock lock(&mutex_);
  Entry* entry = Find(id);
  // An id no longer held, or never issued, is ignored and the version does not change.
  if (entry == nullptr) return;
  entry->stack_state = "pending";
  ++version_;
  changed_.SignalAll();
}

void ReportStore::SetStack(uint64_t id, const std::string& stack_json) {
  zvt::MutexLock lock(&mutex_);
  Entry* entry = Find(id);
  if (entry == nullptr) return;
  entry->stack_state = "done";
  entry->stack_json = stack_json;
  ++version_;
  changed_.SignalAll();
}

std::string ReportStore::ToJson() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The lock covers the whole serialization, so the version and every listed report come from one
  // moment.
  zvt::MutexLock lock(&mutex_);
  writer.StartObject();
  writer.Key("version");
  writer.Uint64(version_);
  writer.Key("held");
  writer.Uint64(entries_.size());
  writer.Key("capacity");
  writer.Uint64(capacity_);
  writer.Key("reports");
  writer.StartArray();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    writer.StartObject();
    writer.Key("id");
    writer.Uint64(e.id);
    writer.Key("received_ms");
    writer.Int64(e.received_ms);
    WriteString(writer, "kind", e.kind);
    WriteString(writer, "app", e.app);
    WriteString(writer, "plugin_version", e.plugin_version);
    WriteString(writer, "first_line", e.first_line);
    writer.Key("report");
    writer.RawValue(e.report_json.data(), e.report_json.size(), rapidjson::kObjectType);
    if (!e.kill_reason_name.empty()) WriteString(writer, "kill_reason_name", e.kill_reason_name);
    if (!e.stored_dump.empty()) {
      WriteString(writer, "stored", e.stored_dump);
      writer.Key("bytes");
      writer.Uint64(e.dump_bytes);
    }
    writer.Key("linked");
    writer.Uint64(e.linked);
    WriteString(writer, "stack_state", e.stack_state);
    writer.Key("stack");
    // A report that has no stack yet is written as "stack":null.
    if (e.stack_json.empty()) {
      writer.Null();
    } else {
      writer.RawValue(e.stack_json.data(), e.stack_json.size(), rapidjson::kObjectType);
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

uint64_t ReportStore::version() const {
  zvt::MutexLock lock(&mutex_);
  return version_;
}

size_t ReportStore::size() const {
  zvt::MutexLock lock(&mutex_);
  return entries_.size();
}

uint64_t ReportStore::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) {
  // The deadline is fixed before the lock is taken, so time spent waiting for the mutex counts
  // against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  zvt::MutexLock lock(&mutex_);
  // The loop checks again after each wakeup; on timeout it breaks, and the returned version may
  // still equal `seen`.
  while (version_ == seen && !closed_) {
    if (!changed_.WaitUntil(deadline)) break;
  }
  return version_;
}

void ReportStore::Close() {
  zvt::MutexLock lock(&mutex_);
  closed_ = true;
  changed_.SignalAll();
}

bool ReportStore::closed() const {
  zvt::MutexLock lock(&mutex_);
  return closed_;
}

bool ReportStore::OpenStream() {
  zvt::MutexLock lock(&mutex_);
  // After Close no new stream is admitted, even with slots free.
  if (closed_ || streams_ >= max_streams_) return false;
  ++streams_;
  return true;
}

void ReportStore::CloseStream() {
  zvt::MutexLock lock(&mutex_);
  // Never goes below zero, so a CloseStream without a matching OpenStream has no effect.
  if (streams_ > 0) --streams_;
}

}  // namespace devupdate
}  // namespace orvane
