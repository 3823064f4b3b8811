/*
 * Builds backtrace lines into a caller's fixed buffer without allocating. Append copies as much as
 * fits and keeps the text terminated, and AppendBacktraceLine chains these copies with FormatHex
 * digits. FormatBacktraceLine wraps the same code for ordinary strings.
 */
#include "backtrace_format.h"

#include <cstring>

namespace orvane {
namespace {

size_t Append(char* buf, size_t cap, size_t len, const char* text, size_t n) {
  // One byte is always kept for the terminator. With cap 10, len 7 and n 5, only 2 bytes are
  // copied, and len becomes 9.
  if (cap == 0 || len >= cap - 1) return len;
  size_t room = cap - 1 - len;
  if (n > room) n = room;
  std::memcpy(buf + len, text, n);
  len += n;
  buf[len] = '\0';
  return len;
}

size_t AppendText(char* buf, size_t cap, size_t len, const char* text) {
  return text == nullptr ? len : Append(buf, cap, len, text, std::strlen(text));
}

constexpr char kAtMarker[] = "] at [0x";

}  // namespace

size_t FormatHex(uint64_t value, size_t min_digits, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  char reversed[16];
  size_t n = 0;
  // The do-while writes at least one digit, so 0 gives "0". The padding stops at 16 digits: 0x1A
  // with min_digits 8 gives "0000001A" and returns 8.
  do {
    reversed[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < min_digits && n < sizeof(reversed)) reversed[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
  return n;
}

size_t AppendBacktraceLine(char* buf, size_t cap, size_t len, const char* module,
                           const char* symbol, uint64_t pc, uint64_t base) {
  char hex[17];
  len = AppendText(buf, cap, len, " Module:");
  len = AppendText(buf, cap, len, module);
  len = AppendText(buf, cap, len, "[");
  len = AppendText(buf, cap, len, symbol);
  len = AppendText(buf, cap, len, kAtMarker);
  len = Append(buf, cap, len, hex, FormatHex(pc, 8, hex));
  len = AppendText(buf, cap, len, "] base [0x");
  len = Append(buf, cap, len, hex, FormatHex(base, 8, hex));
  return AppendText(buf, cap, len, "]\n");
}

std::string FormatBacktraceLine(const std::string& module, const std::string& symbol, uint64_t pc,
                                uint64_t base) {
  // The fixed text plus two 16-digit values takes 61 characters and the terminator, so 80 extra
  // characters keep the line from being cut; resize drops the unused tail.
  std::string line(module.size() + symbol.size() + 80, '\0');
  size_t len =
      AppendBacktraceLine(&line[0], line.size(), 0, module.c_str(), symbol.c_str(), pc, base);
  line.resize(len);
  return line;
}

}  // namespace orvane
