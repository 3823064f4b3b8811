// Windows paths: std::filesystem holds UTF-16, the program's narrow strings are in the ANSI code
// page; the conversion is the one of every other system call (text_win32).
#include "text_win32.h"
#include "zvt/fs_path.h"

namespace zvt {

std::filesystem::path ToFsPath(const std::string& path) {
  std::wstring wide;
  if (!os::NarrowToWide(path, &wide)) return std::filesystem::path();
  return std::filesystem::path(wide);
}

std::string FromFsPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return os::WideToNarrow(wide.data(), wide.size());
}

std::string FromFsPathGeneric(const std::filesystem::path& path) {
  const std::wstring wide = path.generic_wstring();
  return os::WideToNarrow(wide.data(), wide.size());
}

}  // namespace zvt
