// Character-set conversion through Windows code pages: bytes to UTF-16 with
// MultiByteToWideChar, then to UTF-8. The locale's charset is the ANSI code page.
#include <windows.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "text_win32.h"
#include "util_os.h"

namespace zvt {
namespace os {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

std::string Upper(const std::string& text) {
  std::string result = text;
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The digits after `prefix` as a number; 0 when `text` is not prefix + digits.
UINT NumberAfter(const std::string& text, const std::string& prefix) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return 0;
  UINT value = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || value > 100000) return 0;
    value = value * 10 + static_cast<UINT>(text[i] - '0');
  }
  return value;
}

// The code page of a charset name as the POSIX side's iconv spells it; 0 when unknown.
UINT CodePageOf(const std::string& charset) {
  const std::string name = Upper(charset);
  struct Named {
    const char* name;
    UINT code_page;
  };
  static const Named kNames[] = {
      {"UTF-8", CP_UTF8},        {"UTF8", CP_UTF8}, {"US-ASCII", 20127}, {"ASCII", 20127},
      {"ANSI_X3.4-1968", 20127}, {"LATIN1", 28591}, {"GBK", 936},        {"GB2312", 936},
      {"GB18030", 54936},        {"BIG5", 950},     {"SHIFT_JIS", 932},  {"SJIS", 932},
      {"EUC-JP", 20932},         {"EUC-KR", 51949}, {"KOI8-R", 20866},   {"KOI8-U", 21866},
  };
  for (const Named& named : kNames) {
    if (name == named.name) return named.code_page;
  }
  for (const char* prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-"}) {
    const UINT part = NumberAfter(name, prefix);
    if (part >= 1 && part <= 15) return 28590 + part;
  }
  for (const char* prefix : {"CP", "WINDOWS-"}) {
    const UINT code_page = NumberAfter(name, prefix);
    if (code_page != 0) return code_page;
  }
  return 0;
}

// Code pages for which MultiByteToWideChar accepts MB_ERR_INVALID_CHARS; the stateful ones
// (ISO-2022, ISCII, UTF-7, symbol) do not, and we cannot tell their invalid bytes apart.
bool DetectsInvalidBytes(UINT code_page) {
  return !(code_page == 42 || code_page == 52936 || code_page == 65000 ||
           (code_page >= 50220 && code_page <= 50229) ||
           (code_page >= 57002 && code_page <= 57011));
}

// Appends the UTF-16 of `length` bytes at `bytes`; false when they are invalid or cut off.
bool Decode(UINT code_page, const char* bytes, int length, std::wstring* out) {
  const int size =
      ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
  if (size <= 0) return false;
  const size_t start = out->size();
  out->resize(start + static_cast<size_t>(size));
  if (::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, length, &(*out)[start], size) !=
      size) {
    out->resize(start);
    return false;
  }
  return true;
}

}  // namespace

std::string LocaleCharset() {
  const UINT code_page = ::GetACP();
  return code_page == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(code_page);
}

bool ConvertToUtf8(const std::string& text, const std::string& charset, std::string* out) {
  const UINT code_page = CodePageOf(charset);
  if (code_page == 0 || !::IsValidCodePage(code_page) || !DetectsInvalidBytes(code_page)) {
    return false;
  }
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  std::wstring wide;
  if (!text.empty() && !Decode(code_page, text.data(), static_cast<int>(text.size()), &wide)) {
    // Some bytes are invalid: decode one character at a time (the shortest run of at most four
    // bytes that decodes), and replace a byte that starts no character.
    wide.clear();
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t most = text.size() - pos < 4 ? text.size() - pos : 4;
      size_t taken = 0;
      for (size_t n = 1; n <= most && taken == 0; ++n) {
        if (Decode(code_page, text.data() + pos, static_cast<int>(n), &wide)) taken = n;
      }
      if (taken == 0) {
        wide += kReplacement;
        taken = 1;
      }
      pos += taken;
    }
  }
  *out = WideToUtf8(wide.data(), wide.size());
  return true;
}

}  // namespace os
}  // namespace zvt
