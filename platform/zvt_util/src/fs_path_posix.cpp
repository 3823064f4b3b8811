// POSIX paths are byte strings: std::filesystem keeps them unchanged.
#include "zvt/fs_path.h"

namespace zvt {

std::filesystem::path ToFsPath(const std::string& path) { return std::filesystem::path(path); }

std::string FromFsPath(const std::filesystem::path& path) { return path.native(); }

std::string FromFsPathGeneric(const std::filesystem::path& path) { return path.generic_string(); }

}  // namespace zvt
