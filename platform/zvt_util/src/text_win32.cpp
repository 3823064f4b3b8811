// Narrow (ANSI code page) and UTF-8 text <-> UTF-16 with MultiByteToWideChar /
// WideCharToMultiByte.
#include "text_win32.h"

#include <windows.h>

#include <climits>

namespace zvt {
namespace os {
namespace {

// Two passes: the first call, with no buffer, returns the needed size, and the second converts
// into a buffer of that size. `length` excludes any terminator, so none is produced.
std::string FromWide(UINT code_page, DWORD flags, const wchar_t* text, size_t length) {
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return std::string();
  const int wide_length = static_cast<int>(length);
  const int size =
      ::WideCharToMultiByte(code_page, flags, text, wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  const int written = ::WideCharToMultiByte(code_page, flags, text, wide_length, &result[0], size,
                                            nullptr, nullptr);
  // If the second call fails, the result is empty rather than a run of zero bytes.
  result.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return result;
}

}  // namespace

// MB_ERR_INVALID_CHARS makes an invalid byte sequence fail the call instead of being replaced.
// `out` is swapped in only on success.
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

std::string WideToNarrow(const wchar_t* text, size_t length) {
  // WC_NO_BEST_FIT_CHARS is refused for UTF-8, which holds every character anyway.
  const DWORD flags = ::GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  // Converting an empty or over-long input yields an empty string, the same as a failed
  // conversion.
  return FromWide(CP_ACP, flags, text, length);
}

std::string WideToUtf8(const wchar_t* text, size_t length) {
  return FromWide(CP_UTF8, 0, text, length);
}

}  // namespace os
}  // namespace zvt
