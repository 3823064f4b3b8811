/*
 * Unit tests for CStringUtil covering printf-style formatting into a caller's string, integer and
 * text conversion in bases 2 to 36 with an ok flag, trimming, optionally case-blind comparison,
 * splitting on a multi-character separator, and conversion of charset or locale text to UTF-8.
 * Most tests use a table: each row gives inputs and the expected result, and a loop checks every
 * row. The loop streams the row's input into the failure message so a failing row can be found.
 * The locale test changes the process-wide LC_CTYPE and sets it back at the end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zvt/string_util.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using zvt::CStringUtil;

TEST(StringUtilTest, StrprintfFormatsAnyLength) {
  std::string out = "old content";
  // The call must return the very string it was given. It must also replace the old content rather
  // than append to it, so "old content" disappears.
  EXPECT_EQ(&CStringUtil::strprintf(out, "%s_%d%d%d", "dump", 2025, 3, 5), &out);
  EXPECT_EQ(out, "dump_202535");

  // A 10000-character argument checks that long output comes out whole, not cut short.
  const std::string long_part(10000, 'x');
  CStringUtil::strprintf(out, "<%s>%d", long_part.c_str(), 7);
  EXPECT_EQ(out, "<" + long_part + ">7");

  // An empty result must clear the string, not leave the previous text in place.
  CStringUtil::strprintf(out, "%s", "");
  EXPECT_EQ(out, "");
}

TEST(StringUtilTest, IntToString) {
  struct Case {
    int64_t value;
    int base;
    const char* expected;
  };
  // The int64_t minimum has no positive counterpart of the same type, so that row checks its
  // magnitude still prints. Digits above 9 are lower case: 255 in base 16 gives "ff" and 35 in
  // base 36 gives "z".
  const Case cases[] = {
      {0, 10, "0"},
      {-42, 10, "-42"},
      {255, 16, "ff"},
      {0xc0000005LL, 16, "c0000005"},
      {5, 2, "101"},
      {35, 36, "z"},
      {std::numeric_limits<int64_t>::max(), 10, "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), 10, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    // ok starts false, so the check proves the call sets it to true.
    bool ok = false;
    EXPECT_EQ(CStringUtil::IntToString(c.value, &ok, c.base), c.expected) << c.value;
    EXPECT_TRUE(ok) << c.value;
  }
  // Bases outside 2 to 36 must return "" and set ok to false. ok starts true, so a call that never
  // writes it fails the check.
  for (int bad_base : {0, 1, 37}) {
    bool ok = true;
    EXPECT_EQ(CStringUtil::IntToString(10, &ok, bad_base), "") << bad_base;
    EXPECT_FALSE(ok) << bad_base;
  }
}

TEST(StringUtilTest, StringToIntTakesTheWholeTextOrFails) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    int64_t value;
  };
  // Only a parse that uses the whole text succeeds. A leading space, a trailing newline or letter,
  // a "0x" prefix, a lone sign and empty text all fail with value 0. So do values one past the
  // int64_t range, and the digit "2" in base 2. Upper-case hex digits are accepted.
  const Case cases[] = {
      {"123", 10, true, 123},
      {"+7", 10, true, 7},
      {"-24", 10, true, -24},
      {"9223372036854775807", 10, true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 10, false, 0},
      {"-9223372036854775809", 10, false, 0},
      {"ff", 16, true, 255},
      {"C0000005", 16, true, 0xc0000005LL},
      {"z", 36, true, 35},
      {"", 10, false, 0},
      {"-", 10, false, 0},
      {"12a", 10, false, 0},
      {" 1", 10, false, 0},
      {"1\n", 10, false, 0},
      {"0x10", 16, false, 0},
      {"2", 2, false, 0},
      {"1", 1, false, 0},
  };
  for (const Case& c : cases) {
    // ok is seeded with the opposite of the expected flag, so the check fails if StringToInt
    // leaves it untouched.
    bool ok = !c.ok;
    EXPECT_EQ(CStringUtil::StringToInt(c.text, &ok, c.base), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
  }
}

TEST(StringUtilTest, Trimmed) {
  // Tab, CR, LF, VT and FF are trimmed like spaces at both ends. Inner spaces stay, and text made
  // only of whitespace becomes empty.
  EXPECT_EQ(CStringUtil::stringTrimmed(" \t10_11\r\n"), "10_11");
  EXPECT_EQ(CStringUtil::stringTrimmed("a b"), "a b");
  EXPECT_EQ(CStringUtil::stringTrimmed(" \n\v\f "), "");
  EXPECT_EQ(CStringUtil::stringTrimmed(""), "");
}

TEST(StringUtilTest, ComparisonsWithAndWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool ignore_case;
    bool equal;
    bool contains;  // a contains b
    bool starts;    // a starts with b
  };
  // An empty b counts as contained in a and as a prefix of a, but is not equal to a non-empty a. A
  // b longer than a makes all three checks false. Contains matches anywhere, as "x/Orv" sits
  // mid-path.
  const Case cases[] = {
      {"check", "check", false, true, true, true},
      {"Check", "check", false, false, false, false},
      {"Check", "check", true, true, true, true},
      {"Orvane.exe", "orvane", true, false, true, true},
      {"Orvane.exe", "orvane", false, false, false, false},
      {"/opt/x/Orvane", "x/Orv", false, false, true, false},
      {"abc", "", false, false, true, true},
      {"ab", "abc", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(CStringUtil::stringEqual(c.a, c.b, c.ignore_case), c.equal);
    EXPECT_EQ(CStringUtil::stringContains(c.a, c.b, c.ignore_case), c.contains);
    EXPECT_EQ(CStringUtil::stringStartWith(c.a, c.b, c.ignore_case), c.starts);
  }
}

TEST(StringUtilTest, Split) {
  using Parts = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* separator;
    bool skip_empty;
    Parts expected;
  };
  // The separator matches only as a whole string. Neighbouring or trailing separators give empty
  // parts unless skip_empty is set. Empty text gives one empty part, or none with skip_empty. An
  // empty separator returns the text as one part.
  const Case cases[] = {
      {"12##34", "##", false, {"12", "34"}},
      {"a##", "##", false, {"a", ""}},
      {"##a####b##", "##", true, {"a", "b"}},
      {"##a####b", "##", false, {"", "a", "", "b"}},
      {"-t detect -c x\n", " ", false, {"-t", "detect", "-c", "x\n"}},
      {"", ",", false, {""}},
      {"", ",", true, {}},
      {"abc", "", false, {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CStringUtil::stringSplit(c.text, c.separator, c.skip_empty), c.expected)
        << '"' << c.text << "\" at \"" << c.separator << '"';
  }
}

TEST(StringUtilTest, CharsetToUtf8) {
  struct Case {
    std::string text;
    const char* charset;
    std::string expected;
  };
  // Rows with bytes that start no character still expect ok to be true. Only an unknown charset
  // reports false.
  const Case cases[] = {
      {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"\xC4\xE3\xBA\xC3", "GBK", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      // A lead byte without its second byte at the end: replaced, the rest kept.
      {"a\xC4", "GBK", "a\xEF\xBF\xBD"},
      {"", "ISO-8859-1", ""},
      // Invalid in the middle: one replacement per byte that starts no character.
      {"\xC4\xE3\xFF\xBA\xC3", "GBK", "\xE4\xBD\xA0\xEF\xBF\xBD\xE5\xA5\xBD"},
      {"caf\xE9", "windows-1252", "caf\xC3\xA9"},
      // Output larger than one conversion buffer.
      {std::string(5000, '\xE9'), "ISO-8859-1",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(CStringUtil::CharsetToUtf8(c.text, c.charset, &ok), c.expected) << c.charset;
    EXPECT_TRUE(ok);
  }
  bool ok = true;
  // For an unknown charset the input comes back unchanged.
  EXPECT_EQ(CStringUtil::CharsetToUtf8("caf\xE9", "NO-SUCH-CHARSET", &ok), "caf\xE9");
  EXPECT_FALSE(ok);
}

#if defined(_WIN32)
// On Windows the local charset is the ANSI code page.
TEST(StringUtilTest, LocaleConversionDecodesTheAnsiCodePage) {
  EXPECT_EQ(CStringUtil::s2s_utf8("plain ascii"), "plain ascii");
  // The expected output depends on the ANSI code page, so only UTF-8 and code page 1252 have fixed
  // expectations. Any other page skips the test.
  const UINT code_page = GetACP();
  if (code_page == CP_UTF8) {
    EXPECT_EQ(CStringUtil::s2s_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  } else if (code_page == 1252) {
    EXPECT_EQ(CStringUtil::s2s_utf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
    // Text that already is UTF-8 is not decoded a second time.
    EXPECT_EQ(CStringUtil::s2s_utf8("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xC3\xA9 \xE2\x9C\x93");
  } else {
    GTEST_SKIP() << "no expected text for code page " << code_page;
  }
}
#else
TEST(StringUtilTest, LocaleConversionPassesUtf8AndAsciiLocalesThrough) {
  // setlocale's returned text may be overwritten by a later call, so it is copied before the
  // locale changes.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string bytes = "caf\xE9 \xC3\xA9";
  // In both locales the mixed bytes come back unchanged.
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
    EXPECT_EQ(CStringUtil::s2s_utf8(bytes), bytes) << locale;
  }
  // In a single-byte locale, UTF-8 text passes unchanged and other bytes are decoded.
  if (std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr) {
    EXPECT_EQ(CStringUtil::s2s_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(CStringUtil::s2s_utf8("caf\xE9"), "caf\xC3\xA9");
  }
  // This restores the saved LC_CTYPE so later tests in the process see the original setting.
  std::setlocale(LC_CTYPE, saved.c_str());
}
#endif

}  // namespace
