/*
 * Writes and reads the crash record's line format. AppendRecordLine builds "key=value" lines into
 * a fixed buffer without allocating, escaping '%', CR and LF on the way. ParseCrashRecord splits
 * such text back into a key map and an ordered frame list, undoing the escapes through Unescape.
 */
#include "crash_record.h"

#include <cstring>

namespace orvane {
namespace {

// One byte is always kept for the terminator, and a full or zero-size buffer returns len
// unchanged, so later appends are silently dropped.
size_t AppendChars(char* buf, size_t cap, size_t len, const char* text, size_t n) {
  if (cap == 0 || len >= cap - 1) return len;
  if (n > cap - 1 - len) n = cap - 1 - len;
  std::memcpy(buf + len, text, n);
  len += n;
  buf[len] = '\0';
  return len;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "%4g" or a trailing "%4" is kept as
    // written.
    if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
        HexValue(value[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

size_t AppendRecordLine(char* buf, size_t cap, size_t len, const char* key, const char* value) {
  len = AppendChars(buf, cap, len, key, std::strlen(key));
  len = AppendChars(buf, cap, len, "=", 1);
  // A null value writes just "key="; a value "a\nb" becomes "a%0Ab".
  for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
    switch (*p) {
      case '%':
        len = AppendChars(buf, cap, len, "%25", 3);
        break;
      case '\r':
        len = AppendChars(buf, cap, len, "%0D", 3);
        break;
      case '\n':
        len = AppendChars(buf, cap, len, "%0A", 3);
        break;
      default:
        len = AppendChars(buf, cap, len, p, 1);
        break;
    }
  }
  return AppendChars(buf, cap, len, "\n", 1);
}

bool ParseCrashRecord(const std::string& text, CrashRecord& record) {
  record = CrashRecord();
  const std::string header = kCrashRecordHeader;
  if (text.compare(0, header.size(), header) != 0) return false;
  size_t pos = header.size();
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    // Lines without '=' or with an empty key are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq);
    std::string value = Unescape(line.substr(eq + 1));
    if (key == "frame") {
      record.frames.push_back(value);
    } else {
      // A repeated key keeps its last value, so lines appended to a pending record replace the
      // earlier ones.
      record.values[key] = value;
    }
  }
  return true;
}

}  // namespace orvane
