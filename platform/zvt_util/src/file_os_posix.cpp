// File writes that never go through a symbolic link, directory creation with mode 0755, and
// the check that a directory is this user's alone.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "util_os.h"

namespace zvt {
namespace os {
namespace {

bool WriteAll(int fd, const std::string& data) {
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Closes `fd` without letting close() overwrite the error number of an earlier failure.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Writes `data` into a new file beside `path` (created exclusively by mkostemp), gives it
// `mode`, puts it on storage and closes it. True with the file's name in `temp`; false (errno
// set) with nothing left behind.
bool WriteTempBeside(const std::string& path, const std::string& data, mode_t mode,
                     std::string& temp) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  temp = dir + "." + name + ".tmp.XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (ok) {
    ok = ::close(fd) == 0;
  } else {
    CloseKeepingErrno(fd);
  }
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

bool MakeOneDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  const int error = errno;
  struct stat info {};
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  errno = error == EEXIST ? ENOTDIR : error;
  return false;
}

bool ReplaceFile(const std::string& path, const std::string& data) {
  mode_t mode = 0644;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      errno = EISDIR;
      return false;
    }
    // A replaced file keeps its permissions, except that group or others may not write it.
    mode = info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  }

  std::string temp;
  if (!WriteTempBeside(path, data, mode, temp)) return false;
  // rename() replaces a link that appeared at `path` meanwhile instead of writing through it.
  if (::rename(temp.c_str(), path.c_str()) == 0) return true;
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

bool AppendFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!WriteAll(fd, data)) {
    CloseKeepingErrno(fd);
    return false;
  }
  return ::close(fd) == 0;
}

bool SetOutputFileMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) errno = EINVAL;
  if (ok) ok = ::fchmod(fd, 0644) == 0;
  CloseKeepingErrno(fd);
  return ok;
}

bool CheckPrivateDir(const std::string& path, std::string* why) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    *why = "cannot inspect directory " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  // A link is refused rather than followed: whoever may change it decides where we write.
  if (S_ISLNK(info.st_mode)) {
    *why = "directory " + path + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *why = path + " is not a directory";
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    *why = "directory " + path + " belongs to uid " + std::to_string(info.st_uid);
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *why = "directory " + path + " is writable by group or others (mode " + mode + ")";
    return false;
  }
  return true;
}

intptr_t OpenLogFile(const std::string& path, std::string* why) {
  // O_NOFOLLOW: a link planted under the log's name fails with ELOOP instead of being written
  // through. The mode is applied by fchmod too, so the umask cannot widen or narrow it.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    const int error = errno;
    *why = error == ELOOP ? path + " is a symbolic link"
                          : "cannot open " + path + ": " + std::generic_category().message(error);
    errno = error;
    return -1;
  }
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = "cannot inspect " + path + ": " + std::generic_category().message(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = path + " is not a regular file";
  } else if (info.st_nlink > 1) {
    refusal = path + " has another hard link";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
             ::fchmod(fd, info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    refusal = "cannot restrict the mode of " + path + ": " + std::generic_category().message(errno);
  }
  if (!refusal.empty()) {
    ::close(fd);
    *why = refusal;
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool WriteLogFile(intptr_t handle, const std::string& data) {
  return WriteAll(static_cast<int>(handle), data);
}

int64_t LogFileSize(intptr_t handle) {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

void CloseLogFile(intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

void UseForwardSlashes(std::string*) {}

bool IsLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

RegularRead ReadRegularFile(const std::string& path, uint64_t max_bytes, std::string* out,
                            bool trusted_owner_only) {
  // O_NOFOLLOW: a link at `path` fails with ELOOP instead of opening its target. O_NONBLOCK:
  // a FIFO put there opens without waiting for a writer, and is then refused by its type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RegularRead::kMissing;
    if (errno == ELOOP || errno == ENXIO) return RegularRead::kNotRegular;
    return RegularRead::kFailed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    CloseKeepingErrno(fd);
    return RegularRead::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    CloseKeepingErrno(fd);
    return RegularRead::kNotRegular;
  }
  if (trusted_owner_only && info.st_uid != 0 && info.st_uid != ::getuid() &&
      info.st_uid != ::geteuid()) {
    ::close(fd);
    return RegularRead::kUntrustedOwner;
  }
  if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    CloseKeepingErrno(fd);
    return RegularRead::kTooLarge;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      return RegularRead::kFailed;
    }
    if (n == 0) break;
    // A file that grows while it is read cannot take us past the limit.
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      CloseKeepingErrno(fd);
      return RegularRead::kTooLarge;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out->swap(content);
  return RegularRead::kOk;
}

bool CreateNewFile(const std::string& path, const std::string& data) {
  std::string temp;
  if (!WriteTempBeside(path, data, 0600, temp)) return false;
  // link() gives the finished file its name atomically and fails with EEXIST when anything
  // (a file, a link, a directory) holds the name already: nothing is ever replaced.
  const bool ok = ::link(temp.c_str(), path.c_str()) == 0;
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return ok;
}

}  // namespace os
}  // namespace zvt
