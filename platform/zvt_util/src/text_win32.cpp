// UTF-8 <-> UTF-16 with MultiByteToWideChar / WideCharToMultiByte.
#include "text_win32.h"

#include <windows.h>

#include <climits>

namespace zvt {
namespace os {

bool Utf8ToWide(const std::string& text, std::wstring* out) {
  if (text.empty()) {
    out->clear();
    return true;
  }
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int length = static_cast<int>(text.size());
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &wide[0], size) !=
      size) {
    return false;
  }
  out->swap(wide);
  return true;
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return std::string();
  const int wide_length = static_cast<int>(length);
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  const int written =
      ::WideCharToMultiByte(CP_UTF8, 0, text, wide_length, &result[0], size, nullptr, nullptr);
  result.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return result;
}

}  // namespace os
}  // namespace zvt
