// Fuzz target for the update server's report unsealing. The first byte picks what the rest
// is:
//   0  a post body as it arrives (any bytes): the unsealing must refuse or accept cleanly;
//   1  an inner text, sealed and wrapped here as the host does: it must come back exactly
//      when it is a JSON object that passes the checked parse;
//   2  the same, with one byte of the hexadecimal text changed: never accepted;
//   3  the rest as the value of "data" in an envelope: accepted never (it is not sealed
//      under the key, and a forgery is beyond a fuzzer's reach).
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report_unseal.h"
#include "zvt/algorithm_util.h"
#include "zvt/json_check.h"

namespace {

constexpr char kKey[] = "fuzz report key";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Envelope(const std::string& data) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("version");
  writer.Int(1);
  writer.Key("data");
  writer.String(data.c_str(), static_cast<rapidjson::SizeType>(data.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The invariants every answer keeps.
void CheckShape(const orvane::devupdate::UnsealedReport& report) {
  Check(report.ok == report.reason.empty());
  Check(report.ok == report.inner.IsObject());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 0) {
    CheckShape(orvane::devupdate::UnsealReport(rest, kKey));
    return 0;
  }
  if (mode == 3) {
    const auto report = orvane::devupdate::UnsealReport(Envelope(rest), kKey);
    CheckShape(report);
    Check(!report.ok);
    return 0;
  }

  std::string sealed;
  Check(zvt::CAlgorithmUtil::xxAesEncrypt(kKey, rest, sealed));
  std::string hex = zvt::CAlgorithmUtil::toHex(sealed);
  if (mode == 2) {
    // A different hex digit at a position the input chooses.
    const size_t at = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % hex.size();
    hex[at] = hex[at] == '0' ? '1' : '0';
  }
  const auto report = orvane::devupdate::UnsealReport(Envelope(hex), kKey);
  CheckShape(report);
  if (mode == 2) {
    Check(!report.ok);
    return 0;
  }
  rapidjson::Document expected;
  const bool is_object =
      zvt::ParseCheckedJson(rest.data(), rest.size(), expected) == zvt::JsonCheck::kOk &&
      expected.IsObject();
  Check(report.ok == is_object);
  // Compared as written, member by member in order: rapidjson's operator== looks members up
  // by name and so calls an object with a repeated name unequal to itself.
  if (report.ok) Check(Compact(report.inner) == Compact(expected));
  return 0;
}
