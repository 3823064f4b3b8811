#include "zvt/file_util.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util_os.h"
#include "zvt/fs_path.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

namespace fs = std::filesystem;

// Closes the stream on every path.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the whole file through `append(data, n)`. Stops with false as soon as more than
// `max_bytes` came in, so a file that grows while it is read cannot make us exceed the limit.
template <typename Append>
bool ReadWhole(const std::string& path, uint64_t max_bytes, Append append) {
  std::error_code error;
  const uintmax_t size = fs::file_size(ToFsPath(path), error);
  if (!error && size > max_bytes) return false;
  // The C runtime's narrow calls take the ANSI code page on Windows, as every narrow path here.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char buffer[65536];
  uint64_t total = 0;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof(buffer), file.get());
    total += n;
    if (total > max_bytes) return false;
    append(buffer, n);
    if (n < sizeof(buffer)) break;
  }
  // A directory opens fine but fails to read (EISDIR): that is an error, not an empty file.
  return std::ferror(file.get()) == 0;
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(ToFsPath(path), error);
}

bool CFileUtil::IsExists(const std::string& path) {
  std::error_code error;
  return fs::exists(ToFsPath(path), error);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, uint64_t max_bytes) {
  std::string content;
  const bool ok = ReadWhole(path, max_bytes,
                            [&content](const char* data, size_t n) { content.append(data, n); });
  if (ok) {
    out.swap(content);
  } else {
    out.clear();
  }
  return ok;
}

bool CFileUtil::ReadFullFile(const std::string& path, std::vector<char>& out, uint64_t max_bytes) {
  std::vector<char> content;
  const bool ok = ReadWhole(path, max_bytes, [&content](const char* data, size_t n) {
    content.insert(content.end(), data, data + n);
  });
  if (ok) {
    out.swap(content);
  } else {
    out.clear();
  }
  return ok;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool append) {
  return append ? os::AppendFile(path, text) : os::ReplaceFile(path, text);
}

bool CFileUtil::RemoveFile(const std::string& path) {
  std::error_code error;
  const fs::path target = ToFsPath(path);
  const fs::file_status status = fs::symlink_status(target, error);
  if (error || !fs::exists(status) || fs::is_directory(status)) return false;
  return fs::remove(target, error) && !error;
}

bool CFileUtil::RenameFile(const std::string& from, const std::string& to) {
  std::error_code error;
  const fs::path source = ToFsPath(from);
  const fs::path target = ToFsPath(to);
  if (!fs::is_regular_file(fs::symlink_status(source, error)) || error) return false;
  // A hard link claims the new name atomically and fails when it is taken; the old name goes
  // after.
  fs::create_hard_link(source, target, error);
  if (error) return false;
  fs::remove(source, error);
  return true;
}

CFileUtil::ReadStatus CFileUtil::ReadRegularFile(const std::string& path, std::string& out,
                                                 uint64_t max_bytes) {
  std::string content;
  const os::RegularRead result = os::ReadRegularFile(path, max_bytes, &content);
  if (result == os::RegularRead::kOk) {
    out.swap(content);
  } else {
    out.clear();
  }
  switch (result) {
    case os::RegularRead::kOk:
      return ReadStatus::kOk;
    case os::RegularRead::kMissing:
      return ReadStatus::kMissing;
    case os::RegularRead::kNotRegular:
      return ReadStatus::kNotRegular;
    case os::RegularRead::kTooLarge:
      return ReadStatus::kTooLarge;
    case os::RegularRead::kUntrustedOwner:  // not asked for here
    case os::RegularRead::kFailed:
      break;
  }
  return ReadStatus::kFailed;
}

bool CFileUtil::CreateNewFile(const std::string& path, const std::string& text) {
  return os::CreateNewFile(path, text);
}

std::string CFileInfo::fileName() const { return CToolUtil::GetPathName(path_); }

std::string CFileInfo::dirPath() const { return CToolUtil::GetFileDirPath(path_); }

}  // namespace zvt
