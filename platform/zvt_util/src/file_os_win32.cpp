// File writes that never go through a reparse point (symbolic link or junction), and
// directory creation, on the wide-character API. Paths arrive in the ANSI code page
// (text_win32.h).
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <vector>

#include "security_win32.h"
#include "text_win32.h"
#include "util_os.h"

// <windows.h> maps ReplaceFile to its own ReplaceFileW; ours is os::ReplaceFile.
#undef ReplaceFile

namespace zvt {
namespace os {
namespace {

// Closes the handle on every path, keeping the error code of an earlier failure.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Gives the handle up without closing it.
  void Release() { handle_ = INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  // True when the handle closed cleanly; the error code of a failure is kept.
  bool Close() {
    if (!valid()) return true;
    const DWORD saved = ::GetLastError();
    const bool ok = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    if (ok) ::SetLastError(saved);
    return ok;
  }

 private:
  HANDLE handle_;
};

bool WriteAll(HANDLE file, const std::string& data) {
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, next, chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    next += written;
    left -= written;
  }
  return true;
}

// A name for the temporary file beside `path`: ".<name>.tmp.<pid>.<n>", unique within the
// process by the counter and across processes by the process id.
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(counter++);
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text) || text == nullptr) return "an unreadable SID";
  std::string result = text;
  ::LocalFree(text);
  return result;
}

}  // namespace

bool MakeOneDir(const std::string& path) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return false;
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return true;
    }
    ::SetLastError(ERROR_DIRECTORY);  // taken by something that is no directory
    return false;
  }
  ::SetLastError(error);
  return false;
}

bool ReplaceFile(const std::string& path, const std::string& data) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::SetLastError(ERROR_DIRECTORY);
      return false;
    }
  }

  std::wstring temp;
  FileHandle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    if (!NarrowToWide(TemporaryName(path), &temp)) return false;
    file.Reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!file.valid()) return false;

  bool ok = WriteAll(file.get(), data) && ::FlushFileBuffers(file.get()) != 0;
  ok = file.Close() && ok;
  // Moving over `path` replaces a link that appeared there meanwhile instead of writing
  // through it.
  if (ok) {
    ok = ::MoveFileExW(temp.c_str(), wide.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) {
    const DWORD saved = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    ::SetLastError(saved);
  }
  return ok;
}

bool AppendFile(const std::string& path, const std::string& data) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return false;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target; it is then refused
  // before a byte is written.
  FileHandle file(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    file.Close();
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return false;
  }
  if (!WriteAll(file.get(), data)) return false;
  return file.Close();
}

bool SetOutputFileMode(const std::string& /*path*/) { return true; }

bool CheckPrivateDir(const std::string& path, std::string* why) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) {
    *why = "cannot inspect directory " + path + ": the name is not valid text";
    return false;
  }
  // Refused: a junction or link in the directory's place (it would redirect our writes) and an
  // owner other than this user, SYSTEM or the administrators. Who else may write is the access
  // list's matter, which the installer keeps; it is not judged here.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *why = "cannot inspect directory " + path + ": error " + std::to_string(::GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = path + " is not a directory";
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = "directory " + path + " is a reparse point (a link or junction)";
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor);
  std::string reason;
  if (code != ERROR_SUCCESS || owner == nullptr) {
    reason = "cannot read the owner of directory " + path + ": error " + std::to_string(code);
  } else if (!IsTrustedOwner(owner)) {
    reason = "directory " + path + " belongs to " + SidText(owner);
  }
  if (descriptor != nullptr) ::LocalFree(descriptor);
  if (!reason.empty()) {
    *why = reason;
    return false;
  }
  return true;
}

intptr_t OpenLogFile(const std::string& path, std::string* why) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) {
    *why = "cannot open " + path + ": the name is not valid text";
    return -1;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target; it is then refused
  // before a byte is written. Others may read the log while it is written and rotate it away.
  FileHandle file(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file.valid()) {
    *why = "cannot open " + path + ": error " + std::to_string(::GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    *why = "cannot inspect " + path + ": error " + std::to_string(::GetLastError());
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = path + " is a symbolic link or reparse point";
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = path + " is not a regular file";
    ::SetLastError(ERROR_DIRECTORY);
    return -1;
  }
  if (info.nNumberOfLinks > 1) {
    *why = path + " has another hard link";
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return -1;
  }
  const HANDLE handle = file.get();
  file.Release();
  return reinterpret_cast<intptr_t>(handle);
}

bool WriteLogFile(intptr_t handle, const std::string& data) {
  return WriteAll(reinterpret_cast<HANDLE>(handle), data);
}

int64_t LogFileSize(intptr_t handle) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

void CloseLogFile(intptr_t handle) {
  if (handle >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void UseForwardSlashes(std::string* path) {
  // A byte 0x5C that is the second byte of a double-byte character (code pages 932, 936, 949,
  // 950) is part of that character, not a separator.
  for (size_t i = 0; i < path->size(); ++i) {
    char& c = (*path)[i];
    if (::IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < path->size()) {
      ++i;
    } else if (c == '\\') {
      c = '/';
    }
  }
}

bool IsLink(const std::string& path) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

RegularRead ReadRegularFile(const std::string& path, uint64_t max_bytes, std::string* out,
                            bool trusted_owner_only) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return RegularRead::kFailed;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its target, which
  // is then refused by its attributes; FILE_FLAG_BACKUP_SEMANTICS lets a directory open so
  // that it is refused by its type, not reported as an access failure.
  FileHandle file(::CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return RegularRead::kMissing;
    }
    return RegularRead::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info)) {
    return RegularRead::kNotRegular;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return RegularRead::kNotRegular;
  }
  if (trusted_owner_only) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
    const bool trusted = code == ERROR_SUCCESS && owner != nullptr && IsTrustedOwner(owner);
    if (descriptor != nullptr) ::LocalFree(descriptor);
    if (!trusted) return RegularRead::kUntrustedOwner;
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return RegularRead::kTooLarge;
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) return RegularRead::kFailed;
    if (n == 0) break;
    // A file that grows while it is read cannot take us past the limit.
    if (content.size() + n > max_bytes) return RegularRead::kTooLarge;
    content.append(buffer, n);
  }
  out->swap(content);
  return RegularRead::kOk;
}

bool CreateNewFile(const std::string& path, const std::string& data) {
  std::wstring wide;
  if (!NarrowToWide(path, &wide)) return false;
  std::wstring temp;
  FileHandle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    if (!NarrowToWide(TemporaryName(path), &temp)) return false;
    file.Reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!file.valid()) return false;
  bool ok = WriteAll(file.get(), data) && ::FlushFileBuffers(file.get()) != 0;
  ok = file.Close() && ok;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything holds the name already.
  if (ok) ok = ::MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) {
    const DWORD saved = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    ::SetLastError(saved);
  }
  return ok;
}

}  // namespace os
}  // namespace zvt
