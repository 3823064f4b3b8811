// Checked JSON input. One SAX handler stands between rapidjson's reader and whatever the text
// becomes (a document or a compact writer): it counts the nesting, validates every string
// after unescaping and refuses numbers that do not fit a double. The reader runs with the
// iterative flag, so a text nested a million levels deep costs heap for at most
// `max_depth` levels before it is refused, never stack.
#include "zvt/json_check.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The double nearest to a number text (already known to be JSON syntax), rounded correctly
// (std::from_chars, which does not depend on the locale). False when the number lies beyond
// the range of a double; a number too small for the smallest subnormal becomes a zero of
// its sign.
bool NumberTextToDouble(const char* text, size_t length, double* value) {
  double converted = 0.0;
  const std::from_chars_result result = std::from_chars(text, text + length, converted);
  if (result.ec == std::errc() && result.ptr == text + length) {
    *value = converted;
    return true;
  }
  if (result.ec != std::errc::result_out_of_range || result.ptr != text + length) return false;
  // Out of range either way: beyond the largest double (leading digit at 10^308 or above) or
  // below half the smallest subnormal (at 10^-324 or below).
  bool zero = false;
  if (NumberMagnitude(text, length, &zero) > 0) return false;
  *value = text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// True when the number text is an integer (no fraction, no exponent) that fits 64 bits; the
// value goes to `*negative_value` when it starts with a minus, to `*value` otherwise.
bool NumberTextToInteger(const char* text, size_t length, int64_t* negative_value,
                         uint64_t* value) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') return false;
  }
  const char* const end = text + length;
  if (text[0] == '-') {
    const std::from_chars_result result = std::from_chars(text, end, *negative_value);
    return result.ec == std::errc() && result.ptr == end;
  }
  const std::from_chars_result result = std::from_chars(text, end, *value);
  return result.ec == std::errc() && result.ptr == end;
}

// The reader judges the range of a number on its own, before the handler sees the text, and
// refuses some that fit a double: a zero with a large exponent ("0e400"), an integer part of
// more than 308 digits brought back by a negative exponent. When it refused one, the text is
// parsed again with every such number replaced by the shortest text of the same double (in
// scientific form, so that it stays a double), and the handler is handed the original text
// of each replaced number, so neither the value nor a copied text changes.
struct NumberSubstitute {
  size_t end;             // offset just past the replacement in the new text
  size_t original_start;  // the replaced number in the original text
  size_t original_length;
};

struct SubstitutedText {
  std::string text;
  std::vector<NumberSubstitute> substitutes;  // in text order
};

// True when `text` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumberSyntax(const char* text, size_t length) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < length && text[i] == '-') ++i;
  if (i < length && text[i] == '0') {
    ++i;
  } else if (i >= length || text[i] < '1' || text[i] > '9' || digits() == 0) {
    return false;
  }
  if (i < length && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == length;
}

// Where the next number outside strings may start in `data`, from `i` on: the index of a '-' or a
// digit that is not inside a string, or `size` when there is none.
size_t NextNumberStart(const char* data, size_t size, size_t i) {
  while (i < size) {
    const char c = data[i];
    if (c == '"') {
      for (++i; i < size && data[i] != '"'; ++i) {
        if (data[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return i;
    ++i;
  }
  return size;
}

// Builds `out` from `data`, replacing each number outside strings that fits a double but is
// not an integer of 64 bits. False when there was none to replace.
bool SubstituteNumbers(const char* data, size_t size, SubstitutedText* out) {
  out->text.clear();
  out->text.reserve(size);
  out->substitutes.clear();
  size_t copied = 0;  // data[copied, i) is still to be copied
  size_t i = 0;
  while ((i = NextNumberStart(data, size, i)) < size) {
    const size_t start = i;
    while (i < size && ((data[i] >= '0' && data[i] <= '9') || data[i] == '.' || data[i] == 'e' ||
                        data[i] == 'E' || data[i] == '+' || data[i] == '-')) {
      ++i;
    }
    const char* token = data + start;
    const size_t length = i - start;
    double value = 0.0;
    int64_t negative_value = 0;
    uint64_t non_negative_value = 0;
    if (!IsJsonNumberSyntax(token, length) || !NumberTextToDouble(token, length, &value) ||
        NumberTextToInteger(token, length, &negative_value, &non_negative_value)) {
      continue;
    }
    char shortest[64];
    const std::to_chars_result written =
        std::to_chars(shortest, shortest + sizeof(shortest), value, std::chars_format::scientific);
    if (written.ec != std::errc()) continue;
    out->text.append(data + copied, start - copied);
    out->text.append(shortest, written.ptr);
    out->substitutes.push_back({out->text.size(), start, length});
    copied = i;
  }
  if (out->substitutes.empty()) return false;
  out->text.append(data + copied, size - copied);
  return true;
}

// True when a number outside strings in `data` might be one the reader refuses on its own: it
// refuses an integer part of more than 308 digits and a positive exponent above 308, so a
// number with at least 300 integer digits or a positive exponent of three digits or more
// counts. Errs on the side of true (text that is not JSON is scanned all the same).
bool ReaderMayRefuseNumber(const char* data, size_t size) {
  constexpr size_t kManyIntegerDigits = 300;
  constexpr size_t kManyExponentDigits = 3;
  auto is_digit = [data](size_t at) { return data[at] >= '0' && data[at] <= '9'; };
  size_t i = 0;
  while ((i = NextNumberStart(data, size, i)) < size) {
    if (data[i] == '-') ++i;
    const size_t integer_start = i;
    while (i < size && is_digit(i)) ++i;
    if (i - integer_start >= kManyIntegerDigits) return true;
    if (i < size && data[i] == '.') {
      for (++i; i < size && is_digit(i);) ++i;
    }
    if (i < size && (data[i] == 'e' || data[i] == 'E')) {
      ++i;
      bool negative = false;
      if (i < size && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
      const size_t exponent_start = i;
      while (i < size && is_digit(i)) ++i;
      if (!negative && i - exponent_start >= kManyExponentDigits) return true;
    }
  }
  return false;
}

template <class Target>
class CheckingHandler {
 public:
  // `copy_strings`: the target copies every string and name, also those the reader hands
  // over in place (so a document does not point into a text parsed in place).
  CheckingHandler(Target& target, size_t max_depth, bool copy_strings = false)
      : target_(target), max_depth_(max_depth), copy_strings_(copy_strings) {}

  JsonCheck failure() const { return failure_; }

  // The text being read has the numbers of `substitutes` replaced in `original`;
  // `number_end(text, length)` gives the offset just past the number the reader hands over.
  void UseSubstitutes(const std::vector<NumberSubstitute>* substitutes, const char* original,
                      std::function<size_t(const char*, size_t)> number_end) {
    substitutes_ = substitutes;
    original_ = original;
    number_end_ = std::move(number_end);
  }

  bool Null() { return target_.Null(); }
  bool Bool(bool value) { return target_.Bool(value); }
  bool Int(int value) { return target_.Int(value); }
  bool Uint(unsigned value) { return target_.Uint(value); }
  bool Int64(int64_t value) { return target_.Int64(value); }
  bool Uint64(uint64_t value) { return target_.Uint64(value); }
  // Numbers come as text (RawNumber): the reader runs with kParseNumbersAsStringsFlag.
  bool Double(double value) { return target_.Double(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (substitutes_ != nullptr && next_substitute_ < substitutes_->size() &&
        (*substitutes_)[next_substitute_].end == number_end_(text, length)) {
      const NumberSubstitute& substitute = (*substitutes_)[next_substitute_++];
      text = original_ + substitute.original_start;
      length = static_cast<rapidjson::SizeType>(substitute.original_length);
    }
    double value = 0.0;
    if (!NumberTextToDouble(text, length, &value)) return Fail(JsonCheck::kNumberOutOfRange);
    if constexpr (std::is_same_v<Target, Writer>) {
      return target_.RawValue(text, length, rapidjson::kNumberType);
    } else {
      // Integers that fit 64 bits stay exact integers; everything else is the double.
      int64_t negative_value = 0;
      uint64_t non_negative_value = 0;
      if (NumberTextToInteger(text, length, &negative_value, &non_negative_value)) {
        return text[0] == '-' ? target_.Int64(negative_value) : target_.Uint64(non_negative_value);
      }
      return target_.Double(value);
    }
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (!IsValidUtf8(text, length)) return Fail(JsonCheck::kInvalidUtf8);
    return target_.String(text, length, copy || copy_strings_);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (!IsValidUtf8(text, length)) return Fail(JsonCheck::kInvalidUtf8);
    return target_.Key(text, length, copy || copy_strings_);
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
  Target& target_;
  const size_t max_depth_;
  const bool copy_strings_;
  size_t depth_ = 0;
  const std::vector<NumberSubstitute>* substitutes_ = nullptr;
  const char* original_ = nullptr;
  std::function<size_t(const char*, size_t)> number_end_;
  size_t next_substitute_ = 0;
  JsonCheck failure_ = JsonCheck::kSyntaxError;  // a target that refused an event
};

// Runs the reader over `stream`, which holds `text_size` bytes, into `handler`. Sets
// `*reader_refused_number` when the reader itself refused a number as too big.
template <unsigned kFlags, class Stream, class Handler>
JsonCheck RunOn(Stream& stream, size_t text_size, Handler& handler, bool* reader_refused_number) {
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(stream, handler);
  if (result.IsError()) {
    switch (result.Code()) {
      case rapidjson::kParseErrorTermination:
        return handler.failure();
      case rapidjson::kParseErrorNumberTooBig:
        if (reader_refused_number != nullptr) *reader_refused_number = true;
        return JsonCheck::kNumberOutOfRange;
      case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      case rapidjson::kParseErrorStringInvalidEncoding:
        return JsonCheck::kInvalidUtf8;
      default:
        return JsonCheck::kSyntaxError;
    }
  }
  // The reader takes a NUL byte for the end of the text; whatever follows it is not JSON.
  if (stream.Tell() != text_size) return JsonCheck::kTrailingData;
  return JsonCheck::kOk;
}

// Runs the reader over exactly [data, data + size) into `handler`, or over the substituted
// text when `substituted` is given (made from `data`). Sets `*reader_refused_number` when the
// reader itself refused a number as too big.
template <unsigned kFlags, class Handler>
JsonCheck Run(const char* data, size_t size, Handler& handler,
              const SubstitutedText* substituted = nullptr, bool* reader_refused_number = nullptr) {
  const char* text = substituted != nullptr ? substituted->text.data() : data;
  const size_t text_size = substituted != nullptr ? substituted->text.size() : size;
  rapidjson::MemoryStream stream(text, text_size);
  if (substituted != nullptr) {
    // The number was copied out of the text; the reader stands just past it.
    handler.UseSubstitutes(&substituted->substitutes, data,
                           [&stream](const char*, size_t) { return stream.Tell(); });
  }
  return RunOn<kFlags>(stream, text_size, handler, reader_refused_number);
}

// The compact text of exactly `size` bytes at `data` into `buffer` (emptied first); see
// WriteCheckedJson.
JsonCheck WriteCompact(const char* data, size_t size, rapidjson::StringBuffer* buffer,
                       size_t max_depth) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag;
  buffer->Clear();
  Writer writer(*buffer);
  CheckingHandler<Writer> handler(writer, max_depth);
  bool reader_refused_number = false;
  const JsonCheck check = Run<kFlags>(data, size, handler, nullptr, &reader_refused_number);
  SubstitutedText substituted;
  if (!reader_refused_number || !SubstituteNumbers(data, size, &substituted)) return check;
  buffer->Clear();
  Writer again_writer(*buffer);
  CheckingHandler<Writer> again(again_writer, max_depth);
  return Run<kFlags>(data, size, again, &substituted);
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

// True when one of the eight bytes in `word` is not plain string content: a byte of 0x80 or
// above, a control character, a quote or a backslash.
bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t has_quote = (quote - kOnes) & ~quote;
  const uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  return ((word | below_space | has_quote | has_backslash) & kHighs) != 0;
}

bool IsPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Length of the run of plain string content (see HasSpecialByte) that starts at `p`: sixteen
// bytes at a time where the compiler offers SSE2, eight at a time otherwise.
size_t PlainRunLength(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes of 0x80 and above count as below the space.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    if (HasSpecialByte(word)) break;
    p += sizeof(word);
  }
  while (p != end && IsPlainByte(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - start);
}

// The one-pass check and copy behind AppendCheckedJson. It accepts a subset of what the
// checked reader accepts and writes what the compact writer would write for it: whitespace
// between tokens dropped, strings, numbers and literals copied as they are (the writer
// escapes exactly the characters the text escaped, except "\/", written as "/"). It declines
// (Run returns false) everything else: any error, a \u escape, a number whose integer digits
// and positive exponent add up to more than 250 or whose exponent has more than 3 digits
// (the reader's and the range check's limits lie beyond), nesting deeper than allowed. The caller
// then takes the reader's path, which gives the exact result, log text included.
class CompactCopier {
 public:
  // The output is never longer than the input: `out` has room for `size` bytes.
  CompactCopier(const char* data, size_t size, char* out, size_t max_depth)
      : p_(data), end_(data + size), out_(out), max_depth_(max_depth) {}

  // True with the whole text copied; `written` bytes of the output are used.
  bool Run(size_t* written) {
    SkipSpace();
    for (;;) {
      const Step step = Value();
      if (step == Step::kFailed) return false;
      if (step == Step::kOpened) continue;  // its first value follows
      // A value is complete: close what ends after it, up to the next value.
      for (;;) {
        SkipSpace();
        if (open_ == 0) {
          if (p_ != end_) return false;
          *written = static_cast<size_t>(w_ - out_);
          return true;
        }
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == ',') {
          Put(',');
          ++p_;
          SkipSpace();
          if (InObject() && !Key()) return false;
          break;
        }
        if (c != (InObject() ? '}' : ']')) return false;
        Put(c);
        ++p_;
        --open_;
      }
    }
  }

 private:
  static constexpr size_t kMaxOpen = 1024;

  bool InObject() const { return (kinds_[(open_ - 1) / 64] >> ((open_ - 1) % 64)) & 1U; }

  bool Open(bool object) {
    if (open_ >= max_depth_ || open_ >= kMaxOpen) return false;
    uint64_t& bits = kinds_[open_ / 64];
    const uint64_t bit = uint64_t{1} << (open_ % 64);
    bits = object ? (bits | bit) : (bits & ~bit);
    ++open_;
    return true;
  }

  void Put(char c) { *w_++ = c; }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member name and its colon, then whitespace up to the value.
  bool Key() {
    if (p_ == end_ || *p_ != '"' || !String()) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    Put(':');
    ++p_;
    SkipSpace();
    return true;
  }

  enum class Step { kFailed, kDone, kOpened };

  static Step Done(bool ok) { return ok ? Step::kDone : Step::kFailed; }

  // One value, or the start of one: an object or array that is not empty is left open after
  // its first member name (kOpened), and Run goes on with its first value.
  Step Value() {
    if (p_ == end_) return Step::kFailed;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        if (!Open(object)) return Step::kFailed;
        Put(*p_);
        ++p_;
        SkipSpace();
        if (p_ != end_ && *p_ == close) {
          Put(close);
          ++p_;
          --open_;
          return Step::kDone;
        }
        if (object && !Key()) return Step::kFailed;
        return Step::kOpened;
      }
      case '"':
        return Done(String());
      case 't':
        return Done(Literal("true", 4));
      case 'f':
        return Done(Literal("false", 5));
      case 'n':
        return Done(Literal("null", 4));
      default:
        return Done(Number());
    }
  }

  bool Literal(const char* word, size_t length) {
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) {
      return false;
    }
    std::memcpy(w_, word, length);
    w_ += length;
    p_ += length;
    return true;
  }

  // Digits from p_; returns how many.
  size_t Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<size_t>(p_ - start);
  }

  bool Number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    size_t integer_digits = 1;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      integer_digits = Digits();
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (Digits() == 0) return false;
    }
    size_t exponent = 0;  // when positive
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      const char* digits = p_;
      const size_t count = Digits();
      if (count == 0 || count > 3) return false;
      if (!negative) {
        for (size_t i = 0; i < count; ++i) exponent = exponent * 10 + (digits[i] - '0');
      }
    }
    // Far below 10^308, where the reader's and the range check's limits lie.
    if (integer_digits + exponent > 250) return false;
    const auto length = static_cast<size_t>(p_ - start);
    std::memcpy(w_, start, length);
    w_ += length;
    return true;
  }

  // A string from its opening quote.
  bool String() {
    Put('"');
    ++p_;
    for (;;) {
      const size_t run = PlainRunLength(p_, end_);
      std::memcpy(w_, p_, run);
      w_ += run;
      p_ += run;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        Put('"');
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        const char escaped = p_[1];
        switch (escaped) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            Put('\\');
            Put(escaped);
            break;
          case '/':
            Put('/');
            break;
          default:
            return false;
        }
        p_ += 2;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                               reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) return false;
      std::memcpy(w_, p_, length);
      w_ += length;
      p_ += length;
    }
  }

  const char* p_;
  const char* const end_;
  char* const out_;
  char* w_ = out_;
  const size_t max_depth_;
  size_t open_ = 0;                  // objects and arrays open around p_
  uint64_t kinds_[kMaxOpen / 64]{};  // per open level: 1 for an object, 0 for an array
};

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
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag;
  JsonCheck check = JsonCheck::kOk;
  bool reader_refused_number = false;
  const SubstitutedText* substituted = nullptr;
  auto generator = [&](rapidjson::Document& target) {
    CheckingHandler<rapidjson::Document> handler(target, max_depth);
    // Numbers come to the handler as text and are converted there (RawNumber).
    check = Run<kFlags>(data, size, handler, substituted, &reader_refused_number);
    return check == JsonCheck::kOk;
  };
  document.Populate(generator);
  SubstitutedText substitutes;
  if (reader_refused_number && SubstituteNumbers(data, size, &substitutes)) {
    substituted = &substitutes;
    document.Populate(generator);  // a failed Populate leaves nothing behind
  }
  if (check != JsonCheck::kOk) document.SetNull();
  return check;
}

JsonCheck ParseCheckedJsonInPlace(char* data, size_t size, rapidjson::Document& document,
                                  size_t max_depth) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  // The reader unescapes each string where it stands and the document copies it from there,
  // instead of the reader first building it in a buffer of its own. A number the reader
  // would refuse although it fits a double is found before the text is changed: the rewritten
  // text (see SubstituteNumbers) is read instead, and the original numbers are taken from
  // `data`, still intact.
  SubstitutedText substituted;
  const bool substitute =
      ReaderMayRefuseNumber(data, size) && SubstituteNumbers(data, size, &substituted);
  char* const text = substitute ? &substituted.text[0] : data;
  const size_t text_size = substitute ? substituted.text.size() : size;
  JsonCheck check = JsonCheck::kOk;
  auto generator = [&](rapidjson::Document& target) {
    CheckingHandler<rapidjson::Document> handler(target, max_depth, true);
    rapidjson::InsituStringStream stream(text);
    if (substitute) {
      // The number is handed over where it stands in the text.
      handler.UseSubstitutes(&substituted.substitutes, data,
                             [text](const char* number, size_t length) {
                               return static_cast<size_t>(number - text) + length;
                             });
    }
    check = RunOn<kFlags>(stream, text_size, handler, nullptr);
    return check == JsonCheck::kOk;
  };
  document.Populate(generator);
  if (check != JsonCheck::kOk) document.SetNull();
  return check;
}

JsonCheck WriteCheckedJson(const char* data, size_t size, Writer& writer, size_t max_depth) {
  // Written whole into a buffer first: a number the reader refused is only known after a
  // partial write, and the text is then read a second time.
  rapidjson::StringBuffer buffer;
  const JsonCheck check = WriteCompact(data, size, &buffer, max_depth);
  if (check != JsonCheck::kOk) return check;
  rapidjson::Type type = rapidjson::kNumberType;
  switch (buffer.GetSize() > 0 ? buffer.GetString()[0] : '0') {
    case '{':
      type = rapidjson::kObjectType;
      break;
    case '[':
      type = rapidjson::kArrayType;
      break;
    case '"':
      type = rapidjson::kStringType;
      break;
    case 't':
      type = rapidjson::kTrueType;
      break;
    case 'f':
      type = rapidjson::kFalseType;
      break;
    case 'n':
      type = rapidjson::kNullType;
      break;
    default:
      break;
  }
  return writer.RawValue(buffer.GetString(), buffer.GetSize(), type) ? JsonCheck::kOk
                                                                     : JsonCheck::kSyntaxError;
}

JsonCheck AppendCheckedJson(const char* data, size_t size, std::string* out, size_t max_depth) {
  const size_t base = out->size();
  out->resize(base + size);
  size_t written = 0;
  if (CompactCopier(data, size, &(*out)[base], max_depth).Run(&written)) {
    out->resize(base + written);
    return JsonCheck::kOk;
  }
  out->resize(base);
  rapidjson::StringBuffer buffer;
  const JsonCheck check = WriteCompact(data, size, &buffer, max_depth);
  if (check == JsonCheck::kOk) out->append(buffer.GetString(), buffer.GetSize());
  return check;
}

void AppendJsonString(const char* data, size_t size, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  const char* run = data;  // start of the bytes not yet appended
  const char* const end = data + size;
  for (const char* p = data; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(run, static_cast<size_t>(p - run));
    run = p + 1;
    char escape[6] = {'\\', static_cast<char>(c), '0', '0', '0', '0'};
    size_t length = 2;
    switch (c) {
      case '"':
      case '\\':
        break;
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      default:
        escape[1] = 'u';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0xF];
        length = 6;
        break;
    }
    out->append(escape, length);
  }
  out->append(run, static_cast<size_t>(end - run));
  out->push_back('"');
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

std::string WithoutUtf8Bom(const std::string& text) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  constexpr size_t kBomLength = sizeof(kBom) - 1;
  if (text.compare(0, kBomLength, kBom) == 0) return text.substr(kBomLength);
  return text;
}

size_t Utf8BomBytesAtStart(const std::string& text) {
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  size_t offset = 0;
  for (unsigned char byte : kBom) {
    if (offset < text.size() && static_cast<unsigned char>(text[offset]) == byte) ++offset;
  }
  return offset;
}

}  // namespace zvt
