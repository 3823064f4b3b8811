// Checked JSON input. One SAX handler stands between rapidjson's reader and whatever the text
// becomes (a document or a compact writer): it counts the nesting, validates every string
// after unescaping and refuses numbers that do not fit a double. The reader runs with the
// iterative flag, so a text nested a million levels deep costs heap for at most
// `max_depth` levels before it is refused, never stack.
#include "zvt/json_check.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zvt {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Decimal exponent of the leading digit of a number written as JSON ("123" -> 2, "0.05" ->
// -2), plus the exponent part, saturated far beyond any double. `zero` when every digit is 0.
int64_t NumberMagnitude(const char* text, size_t length, bool* zero) {
  constexpr int64_t kSaturation = int64_t{1} << 40;
  size_t i = 0;
  if (i < length && text[i] == '-') ++i;
  int64_t integer_digits = 0;
  int64_t leading = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') {
      found = true;
      leading = integer_digits;  // corrected below once the count is known
    }
    ++integer_digits;
  }
  if (found) leading = integer_digits - 1 - leading;
  if (i < length && text[i] == '.') {
    ++i;
    for (int64_t position = 1; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++position) {
      if (!found && text[i] != '0') {
        found = true;
        leading = -position;
      }
    }
  }
  *zero = !found;
  int64_t exponent = 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < kSaturation) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent;
}

// True when the number text (already known to be JSON syntax) stays finite as a double. Only
// numbers whose leading digit sits at 10^308 need a real conversion; underflow to zero is
// accepted like any rounding.
bool IsFiniteNumberText(const char* text, size_t length) {
  bool zero = false;
  const int64_t magnitude = NumberMagnitude(text, length, &zero);
  if (zero || magnitude < 308) return true;
  if (magnitude > 308) return false;
  rapidjson::Document number;
  number.Parse<rapidjson::kParseFullPrecisionFlag>(text, length);
  return !number.HasParseError() && number.IsNumber() && std::isfinite(number.GetDouble());
}

template <class Target>
class CheckingHandler {
 public:
  CheckingHandler(Target& target, size_t max_depth) : target_(target), max_depth_(max_depth) {}

  JsonCheck failure() const { return failure_; }

  bool Null() { return target_.Null(); }
  bool Bool(bool value) { return target_.Bool(value); }
  bool Int(int value) { return target_.Int(value); }
  bool Uint(unsigned value) { return target_.Uint(value); }
  bool Int64(int64_t value) { return target_.Int64(value); }
  bool Uint64(uint64_t value) { return target_.Uint64(value); }
  bool Double(double value) {
    // The reader can round a long text up to infinity without reporting an error.
    if (!std::isfinite(value)) return Fail(JsonCheck::kNumberOutOfRange);
    return target_.Double(value);
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    if (!IsFiniteNumberText(text, length)) return Fail(JsonCheck::kNumberOutOfRange);
    if constexpr (std::is_same_v<Target, Writer>) {
      (void)copy;
      return target_.RawValue(text, length, rapidjson::kNumberType);
    } else {
      (void)copy;
      return ConvertNumber(text, length);
    }
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (!IsValidUtf8(text, length)) return Fail(JsonCheck::kInvalidUtf8);
    return target_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (!IsValidUtf8(text, length)) return Fail(JsonCheck::kInvalidUtf8);
    return target_.Key(text, length, copy);
  }
  bool StartObject() { return Enter() && target_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return target_.EndObject(members);
  }
  bool StartArray() { return Enter() && target_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return target_.EndArray(elements);
  }

 private:
  bool Enter() {
    if (++depth_ > max_depth_) return Fail(JsonCheck::kTooDeep);
    return true;
  }
  bool Fail(JsonCheck why) {
    failure_ = why;
    return false;
  }
  // The number as the reader converts it at full precision, through this handler (so an
  // infinite result is still refused). A zero written with a fraction or an exponent ("0e300",
  // "-0.0E40") is handed on as a signed zero unconverted: rapidjson 1.1.0's full-precision
  // conversion normalises its all-zero significand with __builtin_clzll(0), which is
  // undefined, once the exponent leaves the exact fast path.
  bool ConvertNumber(const char* text, size_t length) {
    bool zero = false;
    NumberMagnitude(text, length, &zero);
    if (zero && std::memchr(text, '.', length) == nullptr &&
        std::memchr(text, 'e', length) == nullptr && std::memchr(text, 'E', length) == nullptr) {
      zero = false;  // "0" or "-0": an integer, converted by the reader's exact path
    }
    if (zero) return Double(text[0] == '-' ? -0.0 : 0.0);
    rapidjson::MemoryStream stream(text, length);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, *this);
    if (!result.IsError()) return true;
    if (result.Code() != rapidjson::kParseErrorTermination) {
      failure_ = result.Code() == rapidjson::kParseErrorNumberTooBig ? JsonCheck::kNumberOutOfRange
                                                                     : JsonCheck::kSyntaxError;
    }
    return false;
  }

  Target& target_;
  const size_t max_depth_;
  size_t depth_ = 0;
  JsonCheck failure_ = JsonCheck::kSyntaxError;  // a target that refused an event
};

// Runs the reader over exactly [data, data + size) into `handler`.
template <unsigned kFlags, class Handler>
JsonCheck Run(const char* data, size_t size, Handler& handler) {
  rapidjson::MemoryStream stream(data, size);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(stream, handler);
  if (result.IsError()) {
    switch (result.Code()) {
      case rapidjson::kParseErrorTermination:
        return handler.failure();
      case rapidjson::kParseErrorNumberTooBig:
        return JsonCheck::kNumberOutOfRange;
      case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      case rapidjson::kParseErrorStringInvalidEncoding:
        return JsonCheck::kInvalidUtf8;
      default:
        return JsonCheck::kSyntaxError;
    }
  }
  // The reader takes a NUL byte for the end of the text; whatever follows it is not JSON.
  if (stream.Tell() != size) return JsonCheck::kTrailingData;
  return JsonCheck::kOk;
}

// Length of the well-formed sequence starting with the non-ASCII byte at `p`, 0 when it is
// not one.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

const char* JsonCheckText(JsonCheck check) {
  switch (check) {
    case JsonCheck::kOk:
      return "valid";
    case JsonCheck::kSyntaxError:
      return "not JSON";
    case JsonCheck::kTrailingData:
      return "bytes after the JSON value";
    case JsonCheck::kTooDeep:
      return "nested too deep";
    case JsonCheck::kInvalidUtf8:
      return "invalid UTF-8 or lone surrogate";
    case JsonCheck::kNumberOutOfRange:
      return "number out of range";
  }
  return "unknown";
}

JsonCheck ParseCheckedJson(const char* data, size_t size, rapidjson::Document& document,
                           size_t max_depth) {
  JsonCheck check = JsonCheck::kOk;
  auto generator = [&](rapidjson::Document& target) {
    CheckingHandler<rapidjson::Document> handler(target, max_depth);
    // Numbers come to the handler as text and are converted there (ConvertNumber).
    check = Run<rapidjson::kParseNumbersAsStringsFlag>(data, size, handler);
    return check == JsonCheck::kOk;
  };
  document.Populate(generator);
  if (check != JsonCheck::kOk) document.SetNull();
  return check;
}

JsonCheck WriteCheckedJson(const char* data, size_t size, Writer& writer, size_t max_depth) {
  CheckingHandler<Writer> handler(writer, max_depth);
  return Run<rapidjson::kParseNumbersAsStringsFlag>(data, size, handler);
}

bool IsValidUtf8(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  while (p < end) {
    // Eight ASCII bytes at a time: most text is ASCII.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof(word));
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t length = Utf8SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace zvt
