// Fuzz target for the agent's messages as the host receives them: each message text enters
// through CIpcServiceImpl::OnIpcRecv (the IPC library's receive callback) and is queued to the
// service's CIpcMsgHandlerMgr, whose thread parses the envelope and offers it to the handlers.
// Two handlers are registered: the first throws on a type that starts with "throw" and
// otherwise declines, the second records and consumes every message. The first byte of the
// input picks what the rest is:
//   even  the texts of one or more messages, separated by 0xFF bytes (a byte that UTF-8
//         never holds, so each message can still be any other bytes);
//   odd   a type and a data text, separated by the first 0xFF, written by the harness into an
//         envelope {"type":T,"data":{"text":D}} and a second one {"type":T,"data":"<D as a
//         JSON string>"}.
// After the messages the harness queues an end marker of its own with a fresh random type and
// waits until the recording handler sees it, so every message before it has been handled.
// Checked for every input:
//   - the recorded messages come in the order sent, each is one of the sent texts, each text
//     at most once, and the marker last: nothing is lost behind, duplicated or reordered;
//   - a recorded message's type and data are what a plain parse of its text finds (a data
//     string reaches the handlers parsed), so nothing the checked parse refuses got through;
//   - a handler's exception does not stop the dispatcher: the next handler still sees it;
//   - an envelope the harness wrote is delivered exactly when its texts are valid UTF-8,
//     with the data text intact; the string form reaches the handler as that text's value.
// The libFuzzer options -timeout and -rss_limit_mb catch a hang or unbounded growth.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc_service_impl.h"
#include "zvt/json_check.h"
#include "zvt/string_util.h"

using namespace orvane;  // the program under test

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Received {
  std::string type;
  std::shared_ptr<rapidjson::Document> data;
};

std::string Envelope(const std::string& type, const std::string& data_text, bool as_string) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("type");
  writer.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
  writer.Key("data");
  if (as_string) {
    writer.String(data_text.data(), static_cast<rapidjson::SizeType>(data_text.size()));
  } else {
    writer.StartObject();
    writer.Key("text");
    writer.String(data_text.data(), static_cast<rapidjson::SizeType>(data_text.size()));
    writer.EndObject();
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

class ThrowingHandler : public IIpcMsgHandler {
 public:
  bool OnIpcMessage(const std::string&, const std::string&) override { return false; }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value&) override {
    if (type.compare(0, 5, "throw") == 0) throw std::runtime_error("refused by the harness");
    return false;
  }
};

class RecordingHandler : public IIpcMsgHandler {
 public:
  bool OnIpcMessage(const std::string&, const std::string&) override { return false; }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == marker_) {
      marker_seen_ = true;
      changed_.notify_all();
      return true;
    }
    auto copy = std::make_shared<rapidjson::Document>();
    copy->CopyFrom(data, copy->GetAllocator());
    received_.push_back(Received{type, copy});
    return true;
  }

  void Expect(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    marker_ = marker;
    marker_seen_ = false;
    received_.clear();
  }
  std::vector<Received> WaitForMarker() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return marker_seen_; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string marker_;
  bool marker_seen_ = false;
  std::vector<Received> received_;
};

struct Harness {
  CIpcServiceImpl* service;
  ThrowingHandler thrower;
  RecordingHandler recorder;
  std::mt19937_64 random{std::random_device{}()};

  Harness() {
    IpcServiceOptions options;
    options.api.set_log_callback = [](IpcLogCallback) {};
    options.api.init_client = [](const IpcClientConfig*) { return 0; };
    options.api.connect_server = [](const char*) { return 0; };
    options.api.need_connect = [] { return false; };
    options.api.send_data = [](const char*, int) { return 0; };
    options.api.reg_data = [](const char*, int) { return 0; };
    options.api.free_client = [] {};
    // No pause between passes: the pacing is not under test and would only slow the run.
    options.dispatcher.pass_pause = [] {};
    service = new CIpcServiceImpl(options);
    Check(service->Init("fuzz"));
    Check(service->AddMsgHandler(&thrower) != 0);
    Check(service->AddMsgHandler(&recorder) != 0);
  }
};

// Numbers kept as their text (compared by value below); iterative, so a deep text cannot end
// the harness.
constexpr unsigned kPlainFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// `plain` (numbers as text) and `value` (numbers converted) hold the same JSON: members in
// the same order, a number the double that its text rounds to.
bool SameJson(const rapidjson::Value& plain, const rapidjson::Value& value) {
  if (value.IsNumber()) {
    if (!plain.IsString()) return false;
    const std::string text(plain.GetString(), plain.GetStringLength());
    return std::strtod(text.c_str(), nullptr) == value.GetDouble();
  }
  if (plain.GetType() != value.GetType()) return false;
  switch (value.GetType()) {
    case rapidjson::kStringType:
      return plain.GetStringLength() == value.GetStringLength() &&
             std::memcmp(plain.GetString(), value.GetString(), value.GetStringLength()) == 0;
    case rapidjson::kArrayType: {
      if (plain.Size() != value.Size()) return false;
      for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
        if (!SameJson(plain[i], value[i])) return false;
      }
      return true;
    }
    case rapidjson::kObjectType: {
      if (plain.MemberCount() != value.MemberCount()) return false;
      auto a = plain.MemberBegin();
      for (auto b = value.MemberBegin(); b != value.MemberEnd(); ++a, ++b) {
        if (!SameJson(a->name, b->name) || !SameJson(a->value, b->value)) return false;
      }
      return true;
    }
    default:
      return plain == value;  // null, true, false
  }
}

// True when `text` is a JSON number (written out here, apart from the code under test).
bool IsNumberText(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  auto digit = [&](size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  if (i < n && text[i] == '-') ++i;
  if (!digit(i)) return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// A plain parse of [data, data + size), numbers kept as their text. rapidjson refuses some
// numbers that fit a double on its own guess of the range ("0e400"); when it did, the text is
// parsed again with every number written as a string of its text, which gives the same
// document (numbers are strings here anyway). False when it is not JSON.
bool ParsePlain(const char* data, size_t size, rapidjson::Document& out) {
  out.Parse<kPlainFlags>(data, size);
  if (out.GetParseError() != rapidjson::kParseErrorNumberTooBig) return !out.HasParseError();
  std::string quoted;
  for (size_t i = 0; i < size;) {
    const char c = data[i];
    if (c == '"') {
      const size_t start = i;
      for (++i; i < size && data[i] != '"'; ++i) {
        if (data[i] == '\\') ++i;
      }
      i = i < size ? i + 1 : size;
      quoted.append(data + start, i - start);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      quoted += c;
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < size && ((data[i] >= '0' && data[i] <= '9') || data[i] == '.' || data[i] == 'e' ||
                        data[i] == 'E' || data[i] == '+' || data[i] == '-')) {
      ++i;
    }
    const std::string number(data + start, i - start);
    if (!IsNumberText(number)) return false;
    quoted += '"' + number + '"';
  }
  out.Parse<kPlainFlags>(quoted.data(), quoted.size());
  return !out.HasParseError();
}

// What a plain parse of `text` gives: false when it is no envelope with a string type and an
// object or string data whose text parses.
bool PlainParse(const std::string& text, std::string& type_out, rapidjson::Document& data_out) {
  size_t start = 0;
  static const char kBom[] = "\xEF\xBB\xBF";
  for (int i = 0; i < 3; ++i) {
    if (start < text.size() && text[start] == kBom[i]) ++start;
  }
  rapidjson::Document envelope;
  if (!ParsePlain(text.data() + start, text.size() - start, envelope) || !envelope.IsObject()) {
    return false;
  }
  const auto type = envelope.FindMember("type");
  const auto data = envelope.FindMember("data");
  if (type == envelope.MemberEnd() || !type->value.IsString()) return false;
  if (data == envelope.MemberEnd()) return false;
  type_out.assign(type->value.GetString(), type->value.GetStringLength());
  if (data->value.IsObject()) {
    data_out.CopyFrom(data->value, data_out.GetAllocator());
    return true;
  }
  if (!data->value.IsString()) return false;
  return ParsePlain(data->value.GetString(), data->value.GetStringLength(), data_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* const harness = new Harness();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> messages;
  const bool built = (data[0] & 1) != 0;
  std::string type;
  std::string text;
  if (built) {
    const size_t separator = rest.find('\xFF');
    type = rest.substr(0, separator);
    if (separator != std::string::npos) text = rest.substr(separator + 1);
    messages.push_back(Envelope(type, text, false));
    messages.push_back(Envelope(type, text, true));
  } else {
    messages = zvt::CStringUtil::stringSplit(rest, "\xFF", false);
  }

  const std::string marker = "fuzz-end-" + std::to_string(harness->random());
  harness->recorder.Expect(marker);
  for (const std::string& message : messages) {
    harness->service->OnIpcRecv(message.data(), static_cast<int>(message.size()));
  }
  const std::string end = Envelope(marker, "", false);
  harness->service->OnIpcRecv(end.data(), static_cast<int>(end.size()));
  const std::vector<Received> received = harness->recorder.WaitForMarker();

  // In order, each from a distinct sent text, as a plain parse reads that text.
  size_t next = 0;
  for (const Received& message : received) {
    bool matched = false;
    for (; next < messages.size() && !matched; ++next) {
      std::string expected_type;
      rapidjson::Document expected_data;
      matched = PlainParse(messages[next], expected_type, expected_data) &&
                expected_type == message.type && SameJson(expected_data, *message.data);
    }
    Check(matched);
  }

  if (built) {
    const bool valid =
        zvt::IsValidUtf8(type.data(), type.size()) && zvt::IsValidUtf8(text.data(), text.size());
    // The object form is delivered exactly when the texts are UTF-8 (also when the first
    // handler throws on the type); the string form only when the data text is JSON too.
    Check(received.size() <= 2);
    Check(!received.empty() == valid);
    if (valid) {
      Check(received[0].type == type);
      const rapidjson::Value& object = *received[0].data;
      Check(object.IsObject() && object.MemberCount() == 1 && object.HasMember("text") &&
            object["text"].IsString() &&
            std::string(object["text"].GetString(), object["text"].GetStringLength()) == text);
    }
  }
  return 0;
}
