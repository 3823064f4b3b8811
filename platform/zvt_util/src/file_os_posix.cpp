// File writes that never go through a symbolic link, and directory creation with mode 0755.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
    mode = info.st_mode & 07777;  // a replaced file keeps its permissions
  }

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + name + ".tmp.XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;

  bool ok = WriteAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (ok) {
    ok = ::close(fd) == 0;
  } else {
    CloseKeepingErrno(fd);
  }
  // rename() replaces a link that appeared at `path` meanwhile instead of writing through it.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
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

bool IsLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

RegularRead ReadRegularFile(const std::string& path, uint64_t max_bytes, std::string* out) {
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
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + name + ".tmp.XXXXXX";
  // mkostemp creates the temporary file exclusively (O_EXCL) with mode 0600.
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  if (ok) {
    ok = ::close(fd) == 0;
  } else {
    CloseKeepingErrno(fd);
  }
  // link() gives the finished file its name atomically and fails with EEXIST when anything
  // (a file, a link, a directory) holds the name already: nothing is ever replaced.
  if (ok) ok = ::link(temp.c_str(), path.c_str()) == 0;
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return ok;
}

}  // namespace os
}  // namespace zvt
