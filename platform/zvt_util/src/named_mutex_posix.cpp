#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zvt/named_mutex.h"

namespace zvt {
namespace {

// Creates `dir` (mode 0700) if missing and checks that nobody else can plant files in it.
bool PrepareDir(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot inspect " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    error = dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = dir + " is writable by others";
    return false;
  }
  return true;
}

}  // namespace

std::string CNamedMutex::RuntimeDir() {
  if (const char* dir = std::getenv("ORVANE_RUN_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (::geteuid() == 0) return "/run/orvane";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/orvane";
  }
  return "/tmp/orvane-" + std::to_string(::geteuid());
}

CNamedMutex::Result CNamedMutex::Acquire(const std::string& name,
                                         std::unique_ptr<CNamedMutex>& out, std::string& error) {
  const std::string dir = RuntimeDir();
  if (!PrepareDir(dir, error)) return Result::kFailed;
  const std::string path = dir + "/" + SafeFileName(name) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ::close(fd);
    return Result::kFailed;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Result::kAlreadyExists;
    error = "cannot lock " + path + ": " + std::strerror(err);
    return Result::kFailed;
  }
  out.reset(new CNamedMutex(fd));
  return Result::kAcquired;
}

void CNamedMutex::Release() {
  if (handle_ >= 0) {
    ::close(handle_);  // closing the last descriptor drops the flock
    handle_ = -1;
  }
}

CNamedMutex::~CNamedMutex() { Release(); }

}  // namespace zvt
