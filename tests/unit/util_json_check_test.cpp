// The checked JSON reader and writer: what they accept and refuse, the numbers they read, and
// that the appending writer agrees with the checked one.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zvt/json_check.h"

namespace {

// The result and compact text of the reader's path, for comparison.
struct CheckedText {
  zvt::JsonCheck check;
  std::string text;  // empty unless kOk
};

CheckedText ThroughTheWriter(const std::string& json, size_t max_depth) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const zvt::JsonCheck check = zvt::WriteCheckedJson(json.data(), json.size(), writer, max_depth);
  if (check != zvt::JsonCheck::kOk) return {check, ""};
  return {check, std::string(buffer.GetString(), buffer.GetSize())};
}

// AppendCheckedJson behind a prefix: the result, and the text it appended (the prefix must
// be intact, and alone on failure).
CheckedText ThroughAppend(const std::string& json, size_t max_depth) {
  const std::string prefix = "{\"data\":";
  std::string out = prefix;
  const zvt::JsonCheck check = zvt::AppendCheckedJson(json.data(), json.size(), &out, max_depth);
  EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0) << json;
  if (check != zvt::JsonCheck::kOk) {
    EXPECT_EQ(out, prefix) << json;
  }
  return {check, out.substr(prefix.size())};
}

TEST(JsonCheckTest, AppendCheckedJsonWritesWhatTheCheckedWriterWrites) {
  using zvt::JsonCheck;
  struct Case {
    std::string json;
    JsonCheck check;
    std::string compact;  // when kOk
  };
  const std::string max = "1.7976931348623157e308";
  const Case cases[] = {
      {" { \"a\" : [ 1 , -2.5e+3 , true , false , null ] ,\n\"b\":{}, \"c\":[]}\t", JsonCheck::kOk,
       R"({"a":[1,-2.5e+3,true,false,null],"b":{},"c":[]})"},
      {R"("s")", JsonCheck::kOk, R"("s")"},
      {"null", JsonCheck::kOk, "null"},
      {"-0.0E-007", JsonCheck::kOk, "-0.0E-007"},
      {R"(["a\"b\\c\/d\b\f\n\r\t"])", JsonCheck::kOk, R"(["a\"b\\c/d\b\f\n\r\t"])"},
      {"[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]", JsonCheck::kOk,
       "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]"},
      {R"(["\u00e9\u0001\u001f\u0022\u005c\u002f\ud83d\ude00"])", JsonCheck::kOk,
       "[\"\xC3\xA9\\u0001\\u001F\\\"\\\\/\xF0\x9F\x98\x80\"]"},
      {"[" + max + "]", JsonCheck::kOk, "[" + max + "]"},
      {"1" + std::string(150, '0'), JsonCheck::kOk, "1" + std::string(150, '0')},
      {"0e400", JsonCheck::kOk, "0e400"},
      {"[1e309]", JsonCheck::kNumberOutOfRange, ""},
      {"1" + std::string(400, '0'), JsonCheck::kNumberOutOfRange, ""},
      {"1e-9999", JsonCheck::kOk, "1e-9999"},
      {"[\"\xFF\"]", JsonCheck::kInvalidUtf8, ""},
      {"{\"\xED\xA0\x80\":1}", JsonCheck::kInvalidUtf8, ""},
      {R"(["\udc00"])", JsonCheck::kInvalidUtf8, ""},
      {std::string("{}\0x", 4), JsonCheck::kTrailingData, ""},
      {std::string("[\"a\0\"]", 6), JsonCheck::kSyntaxError, ""},
      {"[\"a\tb\"]", JsonCheck::kSyntaxError, ""},
      {"", JsonCheck::kSyntaxError, ""},
      {"  ", JsonCheck::kSyntaxError, ""},
      {"{} x", JsonCheck::kSyntaxError, ""},
      {"[1,]", JsonCheck::kSyntaxError, ""},
      {"{\"a\"}", JsonCheck::kSyntaxError, ""},
      {"{\"a\":1,}", JsonCheck::kSyntaxError, ""},
      {"[1 2]", JsonCheck::kSyntaxError, ""},
      {"[01]", JsonCheck::kSyntaxError, ""},
      {"[1.]", JsonCheck::kSyntaxError, ""},
      {"[.5]", JsonCheck::kSyntaxError, ""},
      {"[1e]", JsonCheck::kSyntaxError, ""},
      {"[-]", JsonCheck::kSyntaxError, ""},
      {"[+1]", JsonCheck::kSyntaxError, ""},
      {"[tru]", JsonCheck::kSyntaxError, ""},
      {"[truex]", JsonCheck::kSyntaxError, ""},
      {"[\"\\x\"]", JsonCheck::kSyntaxError, ""},
      {"[\"abc", JsonCheck::kSyntaxError, ""},
      {"{\"a\":[}", JsonCheck::kSyntaxError, ""},
      {"[}", JsonCheck::kSyntaxError, ""},
      {"\xEF\xBB\xBF{}", JsonCheck::kSyntaxError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const CheckedText reference = ThroughTheWriter(c.json, zvt::kMaxJsonDepth);
    ASSERT_EQ(reference.check, c.check) << zvt::JsonCheckText(reference.check);
    EXPECT_EQ(reference.text, c.compact);
    const CheckedText appended = ThroughAppend(c.json, zvt::kMaxJsonDepth);
    EXPECT_EQ(appended.check, c.check) << zvt::JsonCheckText(appended.check);
    EXPECT_EQ(appended.text, c.compact);
  }
}

TEST(JsonCheckTest, AppendCheckedJsonKeepsTheDepthLimit) {
  for (const size_t max_depth : {size_t{1}, size_t{511}, size_t{512}, size_t{2000}}) {
    for (const size_t levels : {max_depth - 1, max_depth, max_depth + 1}) {
      SCOPED_TRACE(std::to_string(max_depth) + " / " + std::to_string(levels));
      std::string json;
      for (size_t i = 0; i < levels; ++i) json += (i % 2 == 0) ? "[" : "{\"k\":";
      json += "0";
      for (size_t i = levels; i-- > 0;) json += (i % 2 == 0) ? "]" : "}";
      const CheckedText appended = ThroughAppend(json, max_depth);
      EXPECT_EQ(appended.check,
                levels <= max_depth ? zvt::JsonCheck::kOk : zvt::JsonCheck::kTooDeep);
      if (levels <= max_depth) {
        EXPECT_EQ(appended.text, json);
      }
    }
  }
}

// Damaged copies of realistic texts (bytes replaced, inserted, removed, cut short) give the
// same result and bytes both ways.
TEST(JsonCheckTest, AppendCheckedJsonAgreesWithTheCheckedWriterOnDamagedTexts) {
  const std::string seeds[] = {
      R"({"path":"C:\\Windows\\System32\\drivers\\etc\\hosts","pid":4242,"ok":true,)"
      R"("list":[1,2.5,-3e-2,null,false,{"k":"v\/w"}],"name":"caf)"
      "\xC3\xA9 \xE2\x82\xAC\",\"u\":\"\\u00e9\"}",
      R"([{"a":[[[]]],"b":{"c":{"d":"e\n"}}}, 0, -0.5E+10, "x\ty"])",
  };
  const char alphabet[] = "{}[]:,\"\\/ \t\n0123456789.-+eEtrufalsn\x01\x80\xC3\xA9\xFF";
  std::mt19937 random(20240601);
  auto pick = [&random](size_t count) {
    return static_cast<size_t>(random() % static_cast<uint32_t>(count));
  };
  size_t passed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string json = seeds[pick(2)];
    for (size_t edits = 1 + pick(3); edits > 0; --edits) {
      const size_t at = pick(json.size() + 1);
      const char byte = alphabet[pick(sizeof(alphabet) - 1)];
      switch (pick(4)) {
        case 0:
          if (at < json.size()) json[at] = byte;
          break;
        case 1:
          json.insert(at, 1, byte);
          break;
        case 2:
          if (at < json.size()) json.erase(at, 1);
          break;
        default:
          json.resize(at);
          break;
      }
    }
    const CheckedText reference = ThroughTheWriter(json, 3);
    const CheckedText appended = ThroughAppend(json, 3);
    ASSERT_EQ(appended.check, reference.check) << json;
    ASSERT_EQ(appended.text, reference.text) << json;
    if (reference.check == zvt::JsonCheck::kOk) ++passed;
  }
  // Damage often leaves valid JSON: both outcomes were compared many times.
  EXPECT_GT(passed, 1000u);
  EXPECT_LT(passed, 19000u);
}

// A number as ParseCheckedJson reads it, in an array: the check and the value's bits.
struct ParsedNumber {
  zvt::JsonCheck check;
  double value = 0.0;  // when kOk
};

ParsedNumber ParseNumber(const std::string& text) {
  const std::string json = "[" + text + "]";
  rapidjson::Document document;
  const zvt::JsonCheck check = zvt::ParseCheckedJson(json.data(), json.size(), document);
  if (check != zvt::JsonCheck::kOk) return {check};
  return {check, document[0].GetDouble()};
}

// The same through the parse that reads the text in place.
ParsedNumber ParseNumberInPlace(const std::string& text) {
  std::string json = "[" + text + "]";
  rapidjson::Document document;
  const zvt::JsonCheck check = zvt::ParseCheckedJsonInPlace(&json[0], json.size(), document);
  if (check != zvt::JsonCheck::kOk) return {check};
  return {check, document[0].GetDouble()};
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Numbers a peer sent that the checked parse once changed, let pass beyond a double, or
// refused while they round to zero, and the edges of the range.
TEST(JsonCheckTest, NumbersArriveExactlyOrNotAtAll) {
  using zvt::JsonCheck;
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string text;
    JsonCheck check;
    double value;  // when kOk, compared bit for bit (the sign of a zero counts)
  };
  const Case cases[] = {
      {"6e308", JsonCheck::kNumberOutOfRange, 0},
      {"57e307", JsonCheck::kNumberOutOfRange, 0},
      {"-596.3503490E306", JsonCheck::kNumberOutOfRange, 0},
      {"1.7976931348623159e308", JsonCheck::kNumberOutOfRange, 0},
      {"-1.7976931348623159e308", JsonCheck::kNumberOutOfRange, 0},
      {"1.7976931348623157e308", JsonCheck::kOk, kMax},
      {"1.7976931348623158e308", JsonCheck::kOk, kMax},  // rounds down to the largest
      {"-17976931348623157e292", JsonCheck::kOk, -kMax},
      {"0.17976931348623157e309", JsonCheck::kOk, kMax},
      {"8197422.066101E-334", JsonCheck::kOk, 0.0},
      {"-342.578E-327", JsonCheck::kOk, -0.0},
      {"1e-324", JsonCheck::kOk, 0.0},
      {"983289166537865920E-342", JsonCheck::kOk, 0.0},
      {"-1e-400", JsonCheck::kOk, -0.0},
      {"2.4703282292062327e-324", JsonCheck::kOk, 0.0},  // just below half the smallest
      {"2.4703282292062328e-324", JsonCheck::kOk, kMinSubnormal},
      {"4.9e-324", JsonCheck::kOk, kMinSubnormal},
      {"2.2250738585072011e-308", JsonCheck::kOk, 2.2250738585072009e-308},
      {"2.2250738585072014e-308", JsonCheck::kOk, std::numeric_limits<double>::min()},
      {"0.1", JsonCheck::kOk, 0.1},
      {"-0.0", JsonCheck::kOk, -0.0},
      {"0e400", JsonCheck::kOk, 0.0},
      {"-0.0E-007", JsonCheck::kOk, -0.0},
      {"18446744073709551616", JsonCheck::kOk, 18446744073709551616.0},  // 2^64, beyond 64 bits
      {"9007199254740993", JsonCheck::kOk, 9007199254740993.0},
      {"1" + std::string(308, '0'), JsonCheck::kOk, 1e308},
      {"1" + std::string(309, '0'), JsonCheck::kNumberOutOfRange, 0},
      // Numbers the underlying reader refuses on its own although they fit a double.
      {"-0e999", JsonCheck::kOk, -0.0},
      {"1" + std::string(320, '0') + "e-20", JsonCheck::kOk, 1e300},
      {"17976931348623157" + std::string(292, '0'), JsonCheck::kOk, kMax},
      {"0.0e+309", JsonCheck::kOk, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedNumber parsed = ParseNumber(c.text);
    ASSERT_EQ(parsed.check, c.check) << zvt::JsonCheckText(parsed.check);
    if (c.check == JsonCheck::kOk) {
      EXPECT_TRUE(SameBits(parsed.value, c.value)) << parsed.value << " instead of " << c.value;
    }
    // Read in place, the text is changed as it is read: a number the reader would refuse
    // must be caught before that.
    const ParsedNumber in_place = ParseNumberInPlace(c.text);
    EXPECT_EQ(in_place.check, c.check) << zvt::JsonCheckText(in_place.check);
    if (c.check == JsonCheck::kOk) {
      EXPECT_TRUE(SameBits(in_place.value, c.value)) << in_place.value << " instead of " << c.value;
    }
    // The copying path keeps the text as it is and takes the same decision.
    const CheckedText appended = ThroughAppend(c.text, zvt::kMaxJsonDepth);
    EXPECT_EQ(appended.check, c.check) << zvt::JsonCheckText(appended.check);
    if (c.check == JsonCheck::kOk) {
      EXPECT_EQ(appended.text, c.text);
    }
  }
}

// Integers that fit 64 bits stay exact integers.
TEST(JsonCheckTest, IntegersStayExact) {
  struct Case {
    std::string text;
    bool is_int64;
    int64_t int64;
    uint64_t uint64;
  };
  const Case cases[] = {
      {"0", true, 0, 0},
      {"-0", true, 0, 0},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), 0},
      {"18446744073709551615", false, 0, std::numeric_limits<uint64_t>::max()},
      {"-2147483649", true, -2147483649LL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rapidjson::Document document;
    ASSERT_EQ(zvt::ParseCheckedJson(c.text.data(), c.text.size(), document), zvt::JsonCheck::kOk);
    if (c.is_int64) {
      ASSERT_TRUE(document.IsInt64());
      EXPECT_EQ(document.GetInt64(), c.int64);
    } else {
      ASSERT_TRUE(document.IsUint64());
      EXPECT_EQ(document.GetUint64(), c.uint64);
    }
  }
}

// One generated number text: a significand of 1 to 25 digits (sometimes over 300) with the
// decimal point somewhere (or nowhere), a sign, and an exponent picked so that the value lies
// near one of the edges of a double (the largest, the smallest normal, the smallest
// subnormal, half of it) or anywhere; now and then a zero.
std::string GenerateNumberText(std::mt19937_64& random) {
  auto below = [&random](uint64_t n) { return static_cast<int>(random() % n); };
  // Now and then a zero with any exponent, which stays a zero of its sign.
  if (below(20) == 0) {
    return std::string(below(2) == 0 ? "-" : "") + (below(2) == 0 ? "0.000" : "0") + "e" +
           std::to_string(below(2000) - 1000);
  }
  std::string digits;
  // Mostly short significands, sometimes one longer than the range's exponent.
  const int count = below(8) == 0 ? 300 + below(40) : 1 + below(25);
  digits += static_cast<char>('1' + below(9));
  for (int i = 1; i < count; ++i) digits += static_cast<char>('0' + below(10));
  // Near the edge on purpose: significands of the edges themselves, with digits after them.
  static const char* const kEdges[] = {"17976931348623157", "22250738585072014",
                                       "49406564584124654", "24703282292062327"};
  if (below(3) == 0) {
    digits = kEdges[below(4)];
    const int extra = below(8);
    for (int i = 0; i < extra; ++i) digits += static_cast<char>('0' + below(10));
  }
  // Leading exponent of the value: 308, -308, -324 or anything, give or take two.
  static const int kTargets[] = {308, -308, -324, -325};
  const int target = below(5) == 0 ? below(700) - 350 : kTargets[below(4)] + below(5) - 2;
  const int point = below(static_cast<int>(digits.size()) + 1);  // integer digits
  std::string text = below(2) == 0 ? "-" : "";
  if (point == 0) {
    text += "0." + digits;
  } else {
    text += digits.substr(0, static_cast<size_t>(point));
    if (static_cast<size_t>(point) < digits.size()) {
      text += "." + digits.substr(static_cast<size_t>(point));
    }
  }
  const int exponent = target - (point == 0 ? -1 : point - 1);
  text += below(2) == 0 ? "e" : "E";
  text += std::to_string(exponent);
  return text;
}

// The checked parse against the C library's strtod, which rounds correctly, run in the "C"
// locale: ERANGE with an infinite result means beyond a double (refused), anything else is
// the value to expect (a tiny number becomes a zero or a subnormal).
TEST(JsonCheckTest, NumbersMatchAReferenceConversionNearTheEdges) {
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  std::mt19937_64 random(20261213);
  int refused = 0;
  int zero = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = GenerateNumberText(random);
    SCOPED_TRACE(text);
    errno = 0;
    char* end = nullptr;
    const double expected = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size());
    const bool beyond = errno == ERANGE && std::isinf(expected);
    const ParsedNumber parsed = ParseNumber(text);
    if (beyond) {
      ++refused;
      ASSERT_EQ(parsed.check, zvt::JsonCheck::kNumberOutOfRange);
    } else {
      zero += expected == 0.0 ? 1 : 0;
      ASSERT_EQ(parsed.check, zvt::JsonCheck::kOk);
      ASSERT_TRUE(SameBits(parsed.value, expected)) << parsed.value << " instead of " << expected;
    }
    ASSERT_EQ(ThroughAppend(text, zvt::kMaxJsonDepth).check, parsed.check);
    const ParsedNumber in_place = ParseNumberInPlace(text);
    ASSERT_EQ(in_place.check, parsed.check);
    if (parsed.check == zvt::JsonCheck::kOk) {
      ASSERT_TRUE(SameBits(in_place.value, parsed.value));
    }
  }
  // The generator reaches both edges.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(zero, 1000);
}

// A document as compact text, for comparing two parses.
std::string Serialized(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The parse that reads the text in place gives the copying parse's result and document on
// realistic texts and damaged copies of them (escapes, numbers the reader refuses on its own
// beside ordinary ones, bytes that are not UTF-8, a NUL inside).
TEST(JsonCheckTest, ParseInPlaceAgreesWithTheCopyingParse) {
  const std::string seeds[] = {
      R"({"path":"C:\\Windows\\System32\\drivers\\etc\\hosts","pid":4242,"ok":true,)"
      R"("list":[1,2.5,-3e-2,null,false,{"k":"v\/w"}],"name":"caf)"
      "\xC3\xA9 \xE2\x82\xAC\",\"u\":\"\\u00e9\\ud83d\\ude00\"}",
      R"([{"a":[[[]]],"b":{"c":{"d":"e\n\"q\""}}}, 0e400, -0.5E+10, "x\ty", 1.5, )"
      R"(17976931348623157)" +
          std::string(292, '0') + R"(, "\u0041", 1e999])",
  };
  const char alphabet[] = "{}[]:,\"\\/ \t\n0123456789.-+eEtrufalsn\x01\x80\xC3\xA9\xFF";
  std::mt19937 random(20261213);
  auto pick = [&random](size_t count) {
    return static_cast<size_t>(random() % static_cast<uint32_t>(count));
  };
  size_t passed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string json = seeds[pick(2)];
    for (size_t edits = pick(4); edits > 0; --edits) {
      const size_t at = pick(json.size() + 1);
      const char byte = alphabet[pick(sizeof(alphabet) - 1)];
      switch (pick(5)) {
        case 0:
          if (at < json.size()) json[at] = byte;
          break;
        case 1:
          json.insert(at, 1, byte);
          break;
        case 2:
          if (at < json.size()) json.erase(at, 1);
          break;
        case 3:
          json.insert(at, 1, '\0');
          break;
        default:
          json.resize(at);
          break;
      }
    }
    rapidjson::Document copied;
    const zvt::JsonCheck expected = zvt::ParseCheckedJson(json.data(), json.size(), copied, 4);
    std::string text = json;
    rapidjson::Document in_place;
    const zvt::JsonCheck check = zvt::ParseCheckedJsonInPlace(&text[0], text.size(), in_place, 4);
    ASSERT_EQ(check, expected) << json;
    if (expected != zvt::JsonCheck::kOk) {
      EXPECT_TRUE(in_place.IsNull());
      continue;
    }
    ++passed;
    // The document owns its strings: it does not change when the text does, and a copy of
    // it holds its own.
    std::fill(text.begin(), text.end(), 'x');
    ASSERT_EQ(Serialized(in_place), Serialized(copied)) << json;
    rapidjson::Document kept;
    kept.CopyFrom(in_place, kept.GetAllocator());
    in_place.SetNull();
    ASSERT_EQ(Serialized(kept), Serialized(copied)) << json;
  }
  // Both outcomes were compared many times.
  EXPECT_GT(passed, 1000u);
  EXPECT_LT(passed, 19000u);
}

TEST(JsonCheckTest, AppendJsonStringEscapesAsTheWriterDoes) {
  std::string text;
  for (int c = 1; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += std::string("\0 caf\xC3\xA9 \xF0\x9F\x98\x80", 12);
  for (const std::string& sample : {std::string(), std::string("plain"), text}) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(sample.data(), static_cast<rapidjson::SizeType>(sample.size()));
    std::string out = "x";
    zvt::AppendJsonString(sample.data(), sample.size(), &out);
    EXPECT_EQ(out, "x" + std::string(buffer.GetString(), buffer.GetSize()));
  }
  std::string out;
  zvt::AppendJsonString("a\"\\\n\x01\x1F", 6, &out);
  EXPECT_EQ(out, R"("a\"\\\n\u0001\u001F")");
}

TEST(JsonCheckTest, ByteOrderMarksAreRemovedWholeOrByteByByte) {
  struct Case {
    std::string text;
    std::string without_whole_mark;
    size_t mark_bytes_at_start;
  };
  const Case cases[] = {
      {"{}", "{}", 0},
      {"", "", 0},
      {"\xEF\xBB\xBF{}", "{}", 3},
      {"\xEF\xBB\xBF", "", 3},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}", 3},  // one mark only
      {"\xEF\xBB{}", "\xEF\xBB{}", 2},                      // part of a mark
      {"\xBB\xBF{}", "\xBB\xBF{}", 2},
      {"\xEF\xBF{}", "\xEF\xBF{}", 2},
      {"\xBF{}", "\xBF{}", 1},
      {"\xBF\xBB{}", "\xBF\xBB{}", 1},  // out of order: the second byte stays
      {"\xEF", "\xEF", 1},
      {"{\xEF\xBB\xBF}", "{\xEF\xBB\xBF}", 0},  // not at the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(zvt::WithoutUtf8Bom(c.text), c.without_whole_mark);
    EXPECT_EQ(zvt::Utf8BomBytesAtStart(c.text), c.mark_bytes_at_start);
  }
}

}  // namespace
