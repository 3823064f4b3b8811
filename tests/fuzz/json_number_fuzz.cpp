// Fuzz target for the numbers of a peer's JSON: zvt::ParseCheckedJson against the C library's
// strtod (which rounds correctly) as the reference, and zvt::AppendCheckedJson beside it. The
// input is taken as a number text as it is; when it is not one, its bytes are mapped onto the
// characters of numbers ("0123456789-.eE+", byte modulo 15), which makes most inputs numbers
// or near misses. Checked for every text, given inside an array ("[" text "]"):
//   - a JSON number that strtod finds beyond a double (ERANGE, infinite) is refused as
//     kNumberOutOfRange by both functions;
//   - any other JSON number is accepted by both; the parse gives strtod's double bit for bit
//     (a tiny number a zero of its sign, an integer of 64 bits its exact value), and the
//     appended text is the number's own bytes;
//   - a text that is not a JSON number is refused by both, for the same reason;
//   - zvt::ParseCheckedJsonInPlace (which changes the text as it reads it) decides as the
//     parse does and gives the same value.
#include <rapidjson/document.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvt/json_check.h"

namespace {

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?  (written out here, apart from the code
// under test)
bool IsJsonNumber(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  auto digit = [&](size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  if (i < n && text[i] == '-') ++i;
  if (!digit(i)) return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

bool IsInteger64(const std::string& text, int64_t* negative, uint64_t* positive) {
  if (text.find_first_of(".eE") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  if (text[0] == '-') {
    *negative = std::strtoll(text.c_str(), &end, 10);
  } else {
    *positive = std::strtoull(text.c_str(), &end, 10);
  }
  return errno == 0 && end == text.c_str() + text.size();
}

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "json_number: %s: %s\n", what, text.c_str());
  std::abort();
}

void CheckNumberText(const std::string& text) {
  const std::string json = "[" + text + "]";
  rapidjson::Document document;
  const zvt::JsonCheck parsed = zvt::ParseCheckedJson(json.data(), json.size(), document);
  std::string appended = "x";
  const zvt::JsonCheck append = zvt::AppendCheckedJson(json.data(), json.size(), &appended);
  if (parsed != append) Fail("the parse and the append disagree", text);
  // The parse that reads the text in place must decide the same and give the same value.
  std::string writable = json;
  rapidjson::Document in_place;
  const zvt::JsonCheck in_place_check =
      zvt::ParseCheckedJsonInPlace(&writable[0], writable.size(), in_place);
  if (in_place_check != parsed) Fail("the in-place parse and the parse disagree", text);
  if (parsed == zvt::JsonCheck::kOk && in_place != document) {
    Fail("the in-place parse gives another value", text);
  }
  if (!IsJsonNumber(text)) {
    if (parsed == zvt::JsonCheck::kOk) Fail("a text that is no number accepted", text);
    return;
  }
  errno = 0;
  const double expected = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(expected)) {
    if (parsed != zvt::JsonCheck::kNumberOutOfRange) Fail("beyond a double, not refused", text);
    return;
  }
  if (parsed != zvt::JsonCheck::kOk) Fail("a number that fits a double refused", text);
  if (appended != "x" + json) Fail("the appended text is not the number's own", text);
  const rapidjson::Value& value = document[0];
  int64_t negative = 0;
  uint64_t positive = 0;
  if (IsInteger64(text, &negative, &positive)) {
    const bool exact = text[0] == '-' ? value.IsInt64() && value.GetInt64() == negative
                                      : value.IsUint64() && value.GetUint64() == positive;
    if (!exact) Fail("an integer of 64 bits not kept exactly", text);
    return;
  }
  const double got = value.GetDouble();
  if (std::memcmp(&got, &expected, sizeof(got)) != 0) Fail("a different double", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool c_locale = std::setlocale(LC_NUMERIC, "C") != nullptr;
  (void)c_locale;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!IsJsonNumber(text)) {
    static const char kAlphabet[] = "0123456789-.eE+";
    for (char& c : text) c = kAlphabet[static_cast<unsigned char>(c) % 15];
  }
  if (!text.empty()) CheckNumberText(text);
  return 0;
}
