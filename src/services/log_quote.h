// QuoteForLog: how a log line shows text that came from outside the process (an IPC peer's
// message, an update server's answer).
//
//   ServiceLog(orvane::kLogError, tag, __LINE__, "answer: %s",
//   orvane::QuoteForLog(response).c_str());
//
// At most the first `limit` bytes are shown, so that a line stays far below the log's
// 4096-character limit (a longer line would be dropped whole, and a padded text could keep
// itself out of the log), followed by " ... (N bytes)" when the text was cut. Control
// characters and bytes that are not UTF-8 are written as \xHH, so a quoted text can neither
// break the line nor forge another. Pure; thread-safe.
#ifndef ORVANE_SRC_SERVICES_LOG_QUOTE_H_
#define ORVANE_SRC_SERVICES_LOG_QUOTE_H_

#include <cstddef>
#include <string>

namespace orvane {

inline constexpr size_t kLogQuoteLimit = 256;

std::string QuoteForLog(const std::string& text, size_t limit = kLogQuoteLimit);

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_LOG_QUOTE_H_
