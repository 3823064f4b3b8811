// Loadable modules through LoadLibraryW. A failure's message is the system's text for the
// error code, with the module path or symbol name in front and the code itself behind.
#include <windows.h>

#include <string>

#include "text_win32.h"
#include "util_os.h"

namespace zvt {
namespace os {
namespace {

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = WideToNarrow(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace

void* OpenModule(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) {
    *error = path + ": " + SystemMessage(::GetLastError());
    return nullptr;
  }
  // No message box for a missing or broken image: the caller reports the failure itself.
  DWORD old_mode = 0;
  const bool mode_set =
      ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode) != 0;
  HMODULE module = ::LoadLibraryW(wide.c_str());
  const DWORD code = ::GetLastError();
  if (mode_set) ::SetThreadErrorMode(old_mode, nullptr);
  if (module == nullptr) *error = path + ": " + SystemMessage(code);
  return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* module, const std::string& name, std::string* error) {
  FARPROC symbol = ::GetProcAddress(static_cast<HMODULE>(module), name.c_str());
  if (symbol == nullptr) {
    *error = name + ": " + SystemMessage(::GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(symbol);
}

void CloseModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace os
}  // namespace zvt
