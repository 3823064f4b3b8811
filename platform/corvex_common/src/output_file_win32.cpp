// The download files on Windows: CreateFileA (paths are in the ANSI code page, as the header
// says), wrapped into a stdio stream with _open_osfhandle/_fdopen. A temporary file is created
// with CREATE_NEW, which never opens an existing file, link or junction of that name, as the
// POSIX side creates it with O_EXCL | O_NOFOLLOW. Its access follows the folder's inherited
// permissions (Windows has no umask); the download folders are the agent's own.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_file.h"

namespace corvex_internal {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

// A stdio stream that owns `handle`; the handle is closed when no stream could be made.
std::FILE* Wrap(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
}

HANDLE OpenForWriting(const std::string& path, DWORD disposition) {
  // Others may read and delete (rename over) the file while it is written, as on POSIX.
  return CreateFileA(path.c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::FILE* CreateFileBeside(const std::string& destination, std::string& path) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::string candidate = TemporaryNameBeside(destination);
    // CREATE_NEW: exclusive, never opens an existing file or link of that name.
    HANDLE handle = OpenForWriting(candidate, CREATE_NEW);
    if (handle != INVALID_HANDLE_VALUE) {
      std::FILE* file = Wrap(handle);
      if (file == nullptr) {
        DeleteFileA(candidate.c_str());
      } else {
        path = candidate;
      }
      return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return nullptr;
    }
  }
  return nullptr;
}

bool CloseFile(std::FILE* file) {
  bool ok = std::ferror(file) == 0 && std::fflush(file) == 0;
  // Without the flush to disk a crash soon after the rename could leave an empty file under
  // the destination's name.
  if (ok) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) ok = false;
  }
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  return MoveFileExA(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }

bool GetFileModificationTime(const std::string& path, int64_t& seconds) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
  // Rounded down to whole seconds, also before 1970.
  const int64_t since_epoch = ticks - kEpochDifference;
  seconds = since_epoch >= 0 ? since_epoch / 10000000 : -((-since_epoch + 9999999) / 10000000);
  return true;
}

}  // namespace corvex_internal
