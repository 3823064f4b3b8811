// UTF-8 <-> UTF-16 conversion for the Windows side of the utility library: every path and
// message crosses the wide-character API through these.
#ifndef ZVT_SRC_TEXT_WIN32_H_
#define ZVT_SRC_TEXT_WIN32_H_

#include <string>

namespace zvt {
namespace os {

// False (and `out` untouched) when `text` is not valid UTF-8.
bool Utf8ToWide(const std::string& text, std::wstring* out);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t length);

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_TEXT_WIN32_H_
