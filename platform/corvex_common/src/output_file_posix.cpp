#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output_file.h"

namespace corvex_internal {

namespace {

// Owner read and write, everybody else read.
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

std::FILE* Wrap(int fd) {
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

std::FILE* CreateFileBeside(const std::string& destination, std::string& path) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::string candidate = TemporaryNameBeside(destination);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd >= 0) {
      // The umask may only take bits away from kFileMode; fchmod sets it exactly, so the file
      // is neither writable by others (umask 000) nor unreadable (a strict umask).
      if (::fchmod(fd, kFileMode) != 0) {
        ::close(fd);
        ::unlink(candidate.c_str());
        return nullptr;
      }
      std::FILE* file = Wrap(fd);
      if (file == nullptr)
        ::unlink(candidate.c_str());
      else
        path = candidate;
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool CloseFile(std::FILE* file) {
  bool ok = std::ferror(file) == 0 && std::fflush(file) == 0;
  // Without the sync a crash soon after the rename could leave an empty file under the
  // destination's name on some file systems.
  if (ok && ::fsync(::fileno(file)) != 0 && errno != EINVAL) ok = false;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  return ::rename(source.c_str(), target.c_str()) == 0;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

bool GetFileModificationTime(const std::string& path, int64_t& seconds) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  seconds = static_cast<int64_t>(info.st_mtime);
  return true;
}

}  // namespace corvex_internal
