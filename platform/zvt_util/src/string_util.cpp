/*
 * Byte-wise string helpers for CStringUtil: printf into a std::string, integer to and from text in
 * bases 2 to 36, ASCII whitespace trimming, comparison, substring and prefix tests, splitting, and
 * conversion of locale text to UTF-8. Case folding covers ASCII letters only, so every other byte
 * compares exactly. Where a method takes `bool* ok`, it may be null and is set through SetOk.
 * Charset conversion keeps valid UTF-8 as it is and hands anything else to the os layer's locale
 * charset and converter.
 */
#include "zvt/string_util.h"

#include <cstdarg>
#include <cstdio>

#include "util_os.h"
#include "zvt/json_check.h"

namespace zvt {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualBytes(const char* a, const char* b, size_t n, bool ignore_case) {
  for (size_t i = 0; i < n; ++i) {
    if (ignore_case ? LowerAscii(a[i]) != LowerAscii(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digit value of `c` in bases up to 36, or 36 when it is no digit at all.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 36 is at least as large as every valid base, so the `digit >= base` test in StringToInt
  // rejects a non-digit for any base.
  return 36;
}

bool ValidBase(int base) { return base >= 2 && base <= 36; }

void SetOk(bool* ok, bool value) {
  if (ok != nullptr) *ok = value;
}

// Charsets whose bytes we pass through unchanged: UTF-8 itself, and ASCII (the C locale),
// where a byte above 127 has no meaning of its own and is kept as it came.
bool IsPassThroughCharset(const std::string& charset) {
  return charset.empty() || charset == "UTF-8" || charset == "utf-8" || charset == "UTF8" ||
         charset == "ANSI_X3.4-1968" || charset == "ASCII" || charset == "US-ASCII";
}

}  // namespace

std::string& CStringUtil::strprintf(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  // The measuring pass uses a copy because vsnprintf consumes a va_list, and `args` is still
  // needed for the real write.
  const int needed = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed < 0) {
    out.clear();
  } else {
    // One extra byte holds the terminator that vsnprintf writes, and the resize then drops it:
    // "%d" with 42 measures 2, fills 3 bytes and leaves "42".
    out.assign(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  return out;
}

std::string CStringUtil::IntToString(int64_t value, bool* ok, int base) {
  if (!ValidBase(base)) {
    SetOk(ok, false);
    return std::string();
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Work on the magnitude as unsigned so that INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  std::string reversed;
  // A do-while loop makes zero produce "0" rather than an empty string.
  do {
    reversed += kDigits[magnitude % static_cast<uint64_t>(base)];
    magnitude /= static_cast<uint64_t>(base);
  } while (magnitude != 0);
  if (value < 0) reversed += '-';
  SetOk(ok, true);
  return std::string(reversed.rbegin(), reversed.rend());
}

int64_t CStringUtil::StringToInt(const std::string& text, bool* ok, int base) {
  // Every early return leaves ok false and yields 0: empty text, a lone sign, any non-digit
  // (spaces included) or overflow.
  SetOk(ok, false);
  if (!ValidBase(base) || text.empty()) return 0;
  size_t pos = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return 0;
  // Accumulate the magnitude; the limit is one larger for negative numbers (INT64_MIN).
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = DigitValue(text[pos]);
    if (digit >= base) return 0;
    // The test is magnitude*base+digit <= limit, rearranged so nothing overflows. In base 10 with
    // magnitude 922337203685477580, digit 7 gives (limit-7)/10 = 922337203685477580 and passes
    // (INT64_MAX), while digit 8 gives 922337203685477579 and fails.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return 0;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  SetOk(ok, true);
  // Negating in unsigned arithmetic maps the magnitude 2^63 to INT64_MIN without any signed
  // overflow.
  if (negative) return static_cast<int64_t>(static_cast<uint64_t>(0) - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::string CStringUtil::stringTrimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  // Text made only of whitespace gives an empty string.
  return text.substr(begin, end - begin);
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool ignore_case) {
  return a.size() == b.size() && EqualBytes(a.data(), b.data(), a.size(), ignore_case);
}

bool CStringUtil::stringContains(const std::string& text, const std::string& part,
                                 bool ignore_case) {
  if (part.size() > text.size()) return false;
  // An empty `part` matches at i = 0 with zero bytes compared, so it is found in any text.
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualBytes(text.data() + i, part.data(), part.size(), ignore_case)) return true;
  }
  return false;
}

bool CStringUtil::stringStartWith(const std::string& text, const std::string& prefix,
                                  bool ignore_case) {
  return prefix.size() <= text.size() &&
         EqualBytes(text.data(), prefix.data(), prefix.size(), ignore_case);
}

std::vector<std::string> CStringUtil::stringSplit(const std::string& text,
                                                  const std::string& separator, bool skip_empty) {
  std::vector<std::string> parts;
  auto add = [&](std::string part) {
    if (!(skip_empty && part.empty())) parts.push_back(std::move(part));
  };
  // With no separator to search for, the whole text is the only part, or there are none if it is
  // empty and skip_empty is set.
  if (separator.empty()) {
    add(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(separator, start);
    if (found == std::string::npos) break;
    add(text.substr(start, found - start));
    // The search resumes after the match, so matches never overlap: "a,,b" split on "," gives "a",
    // "", "b", or "a", "b" with skip_empty.
    start = found + separator.size();
  }
  add(text.substr(start));
  return parts;
}

std::string CStringUtil::s2s_utf8(const std::string& text) {
  // Text that already is UTF-8 (plain ASCII included) passes unchanged whatever the locale:
  // plugins built for UTF-8 keep their texts, and the common case costs one validation and
  // no conversion.
  if (IsValidUtf8(text.data(), text.size())) return text;
  const std::string charset = os::LocaleCharset();
  // Under these charsets, text that is not valid UTF-8 is returned unchanged rather than
  // converted.
  if (IsPassThroughCharset(charset)) return text;
  return CharsetToUtf8(text, charset, nullptr);
}

std::string CStringUtil::CharsetToUtf8(const std::string& text, const std::string& charset,
                                       bool* ok) {
  std::string converted;
  if (!os::ConvertToUtf8(text, charset, &converted)) {
    SetOk(ok, false);
    // On failure the input comes back unchanged, so only `ok` tells the caller that nothing was
    // converted.
    return text;
  }
  SetOk(ok, true);
  return converted;
}

}  // namespace zvt
