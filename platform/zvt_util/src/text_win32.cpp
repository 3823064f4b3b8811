// Narrow (ANSI code page) and UTF-8 text <-> UTF-16 with MultiByteToWideChar /
// WideCharToMultiByte.
#include "text_win32.h"

#include <windows.h>

#include <climits>

namespace zvt {
namespace os {
namespace {

std::string FromWide(UINT code_page, DWORD flags, const wchar_t* text, size_t length,
                     bool* lossless) {
  if (lossless != nullptr) *lossless = true;
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return std::string();
  const int wide_length = static_cast<int>(length);
  // The default-character flag is only accepted for code pages other than UTF-8 / UTF-7.
  const bool ask = lossless != nullptr && code_page != CP_UTF8 && ::GetACP() != CP_UTF8;
  BOOL defaulted = FALSE;
  const int size = ::WideCharToMultiByte(code_page, flags, text, wide_length, nullptr, 0, nullptr,
                                         ask ? &defaulted : nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  const int written = ::WideCharToMultiByte(code_page, flags, text, wide_length, &result[0], size,
                                            nullptr, ask ? &defaulted : nullptr);
  result.resize(written > 0 ? static_cast<size_t>(written) : 0);
  if (lossless != nullptr && defaulted) *lossless = false;
  return result;
}

}  // namespace

bool NarrowToWide(const std::string& text, std::wstring* out) {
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
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, &wide[0], size) !=
      size) {
    return false;
  }
  out->swap(wide);
  return true;
}

std::string WideToNarrow(const wchar_t* text, size_t length, bool* lossless) {
  // WC_NO_BEST_FIT_CHARS is refused for UTF-8, which holds every character anyway.
  const DWORD flags = ::GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  return FromWide(CP_ACP, flags, text, length, lossless);
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  return FromWide(CP_UTF8, 0, text, length, nullptr);
}

}  // namespace os
}  // namespace zvt
