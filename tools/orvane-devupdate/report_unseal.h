// UnsealReport: opens one report post body the way the update server reads it.
//
//   UnsealedReport report = UnsealReport(body, key);
//   if (!report.ok) Reject(report.reason);
//   else Use(report.inner);  // a JSON object, members in the order they were sent
//
// A body is the envelope {"version":1,"data":"<hex>"}, where the hexadecimal text is the
// sealed bytes (docs/crypto.md) of the report's own JSON object. Every step is checked: the
// size, the envelope's JSON and shape, the hexadecimal text, the seal under `key`, and the
// inner text's JSON (with the host's input checks: depth, UTF-8, numbers).
//
// Pure computation on its arguments; may be called from any thread at once.
#ifndef ORVANE_TOOLS_DEVUPDATE_REPORT_UNSEAL_H_
#define ORVANE_TOOLS_DEVUPDATE_REPORT_UNSEAL_H_

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace orvane {
namespace devupdate {

// The largest post body the server reads.
inline constexpr size_t kMaxReportBodyBytes = size_t{16} << 20;
// The only envelope version the host writes.
inline constexpr int kReportEnvelopeVersion = 1;

struct UnsealedReport {
  bool ok = false;
  // Why the body was refused; empty when ok.
  std::string reason;
  // The unsealed inner object when ok; null otherwise.
  rapidjson::Document inner;
};

// Unseals `body` under `key`. A body longer than `max_body_bytes` is refused unread.
UnsealedReport UnsealReport(const std::string& body, const std::string& key,
                            size_t max_body_bytes = kMaxReportBodyBytes);

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_REPORT_UNSEAL_H_
