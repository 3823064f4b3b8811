/*
 * Copies printable ASCII as is and keeps each valid UTF-8 sequence of two to four bytes that ends
 * within the first `limit` bytes. Every other byte is written as \xHH.
 */
#include "log_quote.h"

#include <algorithm>

#include "zvt/json_check.h"

namespace orvane {

std::string QuoteForLog(const std::string& text, size_t limit) {
  const size_t shown = std::min(text.size(), limit);
  std::string quoted;
  // The 32 extra bytes leave room for the length suffix; each escape still grows the string by
  // three bytes beyond the reserve.
  quoted.reserve(shown + 32);
  const char* p = text.data();
  const char* end = p + shown;
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7F) {
      quoted += *p++;
      continue;
    }
    size_t length = 0;
    if (byte >= 0x80) {
      // The longest valid sequence that starts here and ends within the quoted part.
      for (size_t candidate = 2; candidate <= 4 && length == 0; ++candidate) {
        if (static_cast<size_t>(end - p) >= candidate && zvt::IsValidUtf8(p, candidate)) {
          length = candidate;
        }
      }
    }
    if (length > 0) {
      quoted.append(p, length);
      p += length;
      continue;
    }
    // Byte 0x0A, for example, becomes \x0A: its high nibble 0 and its low nibble A each index
    // kHex.
    static const char kHex[] = "0123456789ABCDEF";
    quoted += "\\x";
    quoted += kHex[byte >> 4];
    quoted += kHex[byte & 0xF];
    ++p;
  }
  if (shown < text.size()) quoted += " ... (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

}  // namespace orvane
