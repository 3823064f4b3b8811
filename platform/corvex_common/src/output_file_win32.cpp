// The download files of the HTTP client on Windows. Paths arrive in the local code page
// (output_file.h) and go to the wide API after conversion; the C runtime's FILE* sits on the
// system handle, so the client writes through stdio as on POSIX.
#include <windows.h>
// windows.h first: the C runtime's headers below rely on its types.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "output_file.h"

// windows.h names the system's ReplaceFileW "ReplaceFile"; this file defines the portable one.
#undef ReplaceFile

namespace corvex_internal {

namespace {

constexpr int kNameAttempts = 16;
// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

std::string UniqueSuffix() {
  static std::atomic<uint32_t> counter{0};
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[48];
  std::snprintf(text, sizeof text, ".part.%08x%08x", static_cast<uint32_t>(generator()),
                counter.fetch_add(1, std::memory_order_relaxed));
  return text;
}

// `path` in the local code page as UTF-16; false when it is not valid there.
bool Wide(const std::string& path, std::wstring& out) {
  if (path.empty()) return false;
  const int size = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                         static_cast<int>(path.size()), nullptr, 0);
  if (size <= 0) return false;
  out.assign(static_cast<size_t>(size), L'\0');
  return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                               static_cast<int>(path.size()), &out[0], size) == size;
}

// A FILE* on the system handle `file`, which it then owns; null (and the handle closed) on
// failure.
std::FILE* Wrap(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, "wb");
  if (stream == nullptr) ::_close(fd);
  return stream;
}

}  // namespace

std::FILE* CreateFileBeside(const std::string& destination, std::string& path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = destination + UniqueSuffix();
    std::wstring wide;
    if (!Wide(candidate, wide)) return nullptr;
    // CREATE_NEW: fails on any existing entry of that name, a link included.
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::FILE* stream = Wrap(file);
      if (stream == nullptr) {
        ::DeleteFileW(wide.c_str());
      } else {
        path = candidate;
      }
      return stream;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return nullptr;
    }
  }
  return nullptr;
}

std::FILE* OpenFileForWriting(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, wide)) return nullptr;
  // The link itself is opened, not what it points to, and then refused.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !::SetEndOfFile(file)) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  return Wrap(file);
}

bool CloseFile(std::FILE* file) {
  bool ok = std::ferror(file) == 0 && std::fflush(file) == 0;
  // As fsync on POSIX: the data is on storage before the file is renamed into place.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (ok && (handle == INVALID_HANDLE_VALUE || !::FlushFileBuffers(handle))) ok = false;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  std::wstring from;
  std::wstring to;
  return Wide(source, from) && Wide(target, to) &&
         ::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void RemoveFile(const std::string& path) {
  std::wstring wide;
  if (Wide(path, wide)) ::DeleteFileW(wide.c_str());
}

bool GetFileModificationTime(const std::string& path, int64_t& seconds) {
  std::wstring wide;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!Wide(path, wide) || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return false;
  }
  const uint64_t units = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  seconds = static_cast<int64_t>(units / 10000000) - kEpochDifference;
  return true;
}

}  // namespace corvex_internal
