// Checked JSON input: the one parse that every JSON text from a peer goes through.
//
//   rapidjson::Document envelope;
//   zvt::JsonCheck check = zvt::ParseCheckedJson(text.data(), text.size(), envelope);
//   if (check != zvt::JsonCheck::kOk) Log("dropped: %s", zvt::JsonCheckText(check));
//
// A text passes when all of it, to the last byte, is one JSON value (an embedded NUL byte
// does not end it), every string and member name is valid UTF-8 after unescaping (no lone
// surrogate, escaped or raw), no number is out of the range of a double, and objects and
// arrays nest at most `max_depth` levels (kMaxJsonDepth unless told otherwise). The depth is
// counted while parsing, before anything deeper is built, and the parse itself is iterative,
// so neither the check nor what is built afterwards (copies, serialisation, destruction) can
// run out of stack on a hostile text. A number becomes the double nearest to it (correctly
// rounded, independent of the locale; an integer that fits 64 bits stays an exact integer);
// one too small for the smallest subnormal becomes a zero of its sign, one beyond the
// largest double is refused.
//
// Pure computation; thread-safe.
#ifndef ZVT_JSON_CHECK_H_
#define ZVT_JSON_CHECK_H_

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <string>

namespace zvt {

// Deepest nesting of objects and arrays accepted from a peer. `{"type":"t","data":{}}` is two
// levels deep. Deep enough for any real message, shallow enough that recursive code working
// on an accepted value (copy, serialisation) stays far from the end of a thread's stack.
constexpr size_t kMaxJsonDepth = 512;

enum class JsonCheck {
  kOk,
  kSyntaxError,       // not JSON
  kTrailingData,      // a JSON value followed by more bytes (for instance after a NUL)
  kTooDeep,           // objects and arrays nested deeper than allowed
  kInvalidUtf8,       // a string or name that is not UTF-8, or holds a lone surrogate
  kNumberOutOfRange,  // a number beyond the range of a double
};

// A short English description of `check`, for log lines ("nested too deep", ...).
const char* JsonCheckText(JsonCheck check);

// Parses exactly `size` bytes at `data` into `document` (nothing is skipped: a byte-order
// mark is the caller's business). On any result but kOk the document is null.
JsonCheck ParseCheckedJson(const char* data, size_t size, rapidjson::Document& document,
                           size_t max_depth = kMaxJsonDepth);

// Parses like ParseCheckedJson (the same result, the same document), reading the text in
// place: strings are unescaped where they stand before the document copies them, so no
// further copy of them is made while parsing (the text plus the document are all a large
// message costs). `data[size]` must be a NUL byte; the bytes at `data` are changed whatever
// the result. The document owns its strings, as ParseCheckedJson's does.
JsonCheck ParseCheckedJsonInPlace(char* data, size_t size, rapidjson::Document& document,
                                  size_t max_depth = kMaxJsonDepth);

// Checks exactly `size` bytes at `data` and writes the value into `writer` in compact form
// as it goes, numbers copied byte for byte as they were written. On any result but kOk the
// writer has received a partial value: the caller discards what it wrote.
JsonCheck WriteCheckedJson(const char* data, size_t size,
                           rapidjson::Writer<rapidjson::StringBuffer>& writer,
                           size_t max_depth = kMaxJsonDepth);

// Checks and writes like WriteCheckedJson, appending the compact text to `out`: the same
// result and, on kOk, the same bytes. On any other result `out` is left as it was. Common
// texts (no \u escape, numbers of ordinary size, within the depth) are checked and copied in
// one pass over the bytes; anything else takes WriteCheckedJson's path.
JsonCheck AppendCheckedJson(const char* data, size_t size, std::string* out,
                            size_t max_depth = kMaxJsonDepth);

// Appends `size` bytes at `data` (UTF-8) to `out` as a JSON string, exactly as
// rapidjson::Writer::String writes it: quotes, backslashes and control characters escaped,
// everything else as it is.
void AppendJsonString(const char* data, size_t size, std::string* out);

// True when `size` bytes at `data` are well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool IsValidUtf8(const char* data, size_t size);

// Byte-order marks before a JSON text. ParseCheckedJson skips nothing; the caller removes a
// mark in one of two ways, which differ on a text that holds part of one:
//
// `text` without a whole leading UTF-8 byte-order mark (EF BB BF); any other text as it is.
std::string WithoutUtf8Bom(const std::string& text);
// How many leading bytes of `text` are bytes of the mark in order, each one optional: EF, BB
// and BF are each skipped in turn when it is the next byte. 3 for a whole mark, 2 for EF BB or
// BB BF, 0 when the text starts with none of them.
size_t Utf8BomBytesAtStart(const std::string& text);

}  // namespace zvt

#endif  // ZVT_JSON_CHECK_H_
