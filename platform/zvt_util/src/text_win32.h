// The one rule for text at the Windows API: the program's narrow strings (paths, names, texts)
// are in the ANSI code page (GetACP()), as the C runtime's narrow calls take them, and every
// call into the system goes through the wide API after converting here, once. Only texts meant
// as UTF-8 (the charset conversion's output) use WideToUtf8.
#ifndef ZVT_SRC_TEXT_WIN32_H_
#define ZVT_SRC_TEXT_WIN32_H_

#include <string>

namespace zvt {
namespace os {

// `text` (ANSI code page) as UTF-16. False (and `out` untouched) with the system's error set
// when a byte sequence is invalid in the code page or the text is too long.
bool NarrowToWide(const std::string& text, std::wstring* out);
// UTF-16 text in the ANSI code page. A character the code page cannot hold becomes '?' (never a
// "best fit" look-alike, which could name another existing file).
std::string WideToNarrow(const wchar_t* text, size_t length);
// UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t length);

}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_TEXT_WIN32_H_
