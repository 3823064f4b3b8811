// Narrow path strings <-> std::filesystem paths under the program's one rule for text: a narrow
// path is in the local code page (POSIX: bytes as they are; Windows: the ANSI code page).
// std::filesystem on Windows keeps paths as UTF-16 and would convert a narrow string by the C
// library's locale instead, so every narrow path meets std::filesystem through these.
#ifndef ZVT_FS_PATH_H_
#define ZVT_FS_PATH_H_

#include <filesystem>
#include <string>

namespace zvt {

// The path named by `path`. A string that is not text in the code page gives an empty path,
// which names no file (every operation on it fails).
std::filesystem::path ToFsPath(const std::string& path);
// `path` as a narrow string with its own separators; a character the code page cannot hold
// becomes '?', which no Windows file name contains, so the result then names no file.
std::string FromFsPath(const std::filesystem::path& path);
// The same with '/' as the separator on every system.
std::string FromFsPathGeneric(const std::filesystem::path& path);

}  // namespace zvt

#endif  // ZVT_FS_PATH_H_
