// QuoteForLog: how log lines show text that came from outside the process (a peer's message,
// an update server's answer, a URL built from one).
//
//   ServiceLog(3, kTag, __LINE__, true, "unknown file: %s", orvane::QuoteForLog(path).c_str());
//
// At most the first kLogQuoteLimit bytes are shown, so that a line stays far below the log's
// 4096-character limit (a longer line would be dropped whole and a padded text could keep
// itself out of the log), then " ... (N bytes)" when the text was cut. Control characters and
// bytes that are not UTF-8 are shown as \xHH, so a quoted text can neither break the line nor
// forge one. Thread-safe (a pure function).
#ifndef ORVANE_SRC_SERVICES_LOG_QUOTE_H_
#define ORVANE_SRC_SERVICES_LOG_QUOTE_H_

#include <cstddef>
#include <string>

namespace orvane {

constexpr size_t kLogQuoteLimit = 256;

std::string QuoteForLog(const std::string& text);

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_LOG_QUOTE_H_
