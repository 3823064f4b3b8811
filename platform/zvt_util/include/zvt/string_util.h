// CStringUtil: byte-string helpers. All functions are pure and thread-safe.
#ifndef ZVT_STRING_UTIL_H_
#define ZVT_STRING_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class CStringUtil {
 public:
  // printf into `out` (any length). Returns `out`.
  static std::string& strprintf(std::string& out, const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // `value` in `base` (2 to 36; digits above 9 in lower case, "-" before negative values).
  // *ok false and "" for any other base.
  static std::string IntToString(int64_t value, bool* ok = nullptr, int base = 10);
  // Whole-text conversion in `base` (2 to 36; letters in either case), with an optional '+' or
  // '-' first; no white space, no "0x" prefix. *ok false (and 0) when the text is empty, has
  // other characters, does not fit in int64 or the base is invalid.
  static int64_t StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
  // Without leading and trailing white space (space, \t, \n, \v, \f, \r).
  static std::string stringTrimmed(const std::string& text);
  // ignore_case false: exact byte comparison; true: ASCII case-insensitive.
  static bool stringEqual(const std::string& a, const std::string& b, bool ignore_case);
  static bool stringContains(const std::string& text, const std::string& part,
                             bool ignore_case = false);
  static bool stringStartWith(const std::string& text, const std::string& prefix, bool ignore_case);
  // Splits at every `separator`. skip_empty false keeps empty parts ("a##" -> "a", ""; "" ->
  // one empty part). An empty separator gives the whole text as one part.
  static std::vector<std::string> stringSplit(const std::string& text, const std::string& separator,
                                              bool skip_empty);
  // Converts text in the process locale's character set (LC_CTYPE on POSIX, the ANSI code page
  // on Windows) to UTF-8. Text that is valid UTF-8 already passes unchanged, as does any text
  // when the locale is UTF-8 or plain C/POSIX (ASCII). Bytes invalid in the locale's
  // character set become U+FFFD.
  static std::string s2s_utf8(const std::string& text);
  // Converts `text` from the named character set ("ISO-8859-1", "GBK", ...) to UTF-8; bytes
  // invalid in it become U+FFFD. *ok false and `text` unchanged when the system does not know
  // the character set.
  static std::string CharsetToUtf8(const std::string& text, const std::string& charset,
                                   bool* ok = nullptr);
};

}  // namespace zvt

#endif  // ZVT_STRING_UTIL_H_
