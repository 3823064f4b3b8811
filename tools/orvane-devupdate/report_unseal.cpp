/*
 * Turns a posted report body into its inner JSON object. It checks, in order, the size, the
 * envelope JSON, its integer "version", its string "data", the hex decoding, the decryption under
 * the key and the inner JSON. The first failed check returns a report carrying only the reason,
 * and `ok` is set only after every check passes.
 */
#include "report_unseal.h"

#include <string>
#include <utility>

#include "zvt/algorithm_util.h"
#include "zvt/json_check.h"

namespace orvane {
namespace devupdate {

namespace {

// Sets only the reason; `inner` and `ok` keep their defaults.
UnsealedReport Refused(std::string reason) {
  UnsealedReport report;
  report.reason = std::move(reason);
  return report;
}

}  // namespace

UnsealedReport UnsealReport(const std::string& body, const std::string& key,
                            size_t max_body_bytes) {
  // Checked first, so an oversized body is refused without being parsed.
  if (body.size() > max_body_bytes) {
    return Refused("body over " + std::to_string(max_body_bytes) + " bytes");
  }
  rapidjson::Document envelope;
  const zvt::JsonCheck envelope_check = zvt::ParseCheckedJson(body.data(), body.size(), envelope);
  if (envelope_check != zvt::JsonCheck::kOk) {
    return Refused(std::string("envelope is not JSON: ") + zvt::JsonCheckText(envelope_check));
  }
  if (!envelope.IsObject()) return Refused("envelope is not a JSON object");

  const auto version = envelope.FindMember("version");
  if (version == envelope.MemberEnd()) return Refused("envelope has no \"version\"");
  // A version that is not an integer, such as a string, is refused with the same reason as a wrong
  // number.
  if (!version->value.IsInt() || version->value.GetInt() != kReportEnvelopeVersion) {
    return Refused("envelope \"version\" is not " + std::to_string(kReportEnvelopeVersion));
  }
  const auto data = envelope.FindMember("data");
  if (data == envelope.MemberEnd()) return Refused("envelope has no \"data\"");
  if (!data->value.IsString()) return Refused("envelope \"data\" is not a string");

  const std::string hex(data->value.GetString(), data->value.GetStringLength());
  // fromHex answers empty for an odd length or a non-hex character; an empty "data" can
  // hold no sealed text either (the shortest is 28 bytes).
  const std::string sealed = zvt::CAlgorithmUtil::fromHex(hex);
  if (sealed.empty()) return Refused("envelope \"data\" is not hexadecimal text");

  std::string inner_text;
  if (!zvt::CAlgorithmUtil::xxAesDecrypt(key, sealed, inner_text)) {
    return Refused("\"data\" does not unseal under the key (wrong key, changed or cut)");
  }

  UnsealedReport report;
  // Parses straight into the document of the report that is returned.
  const zvt::JsonCheck inner_check =
      zvt::ParseCheckedJson(inner_text.data(), inner_text.size(), report.inner);
  if (inner_check != zvt::JsonCheck::kOk) {
    return Refused(std::string("inner text is not JSON: ") + zvt::JsonCheckText(inner_check));
  }
  if (!report.inner.IsObject()) return Refused("inner text is not a JSON object");
  report.ok = true;
  return report;
}

}  // namespace devupdate
}  // namespace orvane
