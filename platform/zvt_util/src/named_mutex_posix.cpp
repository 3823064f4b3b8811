/*
 * Implements the named mutex on POSIX as an exclusive flock on "<dir>/<escaped name>.lock", tried
 * in the runtime directory and then in an optional fallback directory. Acquire succeeds when at
 * least one directory yields a lock. It reports kAlreadyExists as soon as any lock is held
 * elsewhere. The locked descriptors stay open until Release or the destructor closes them.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "zvt/dir_util.h"
#include "zvt/env_util.h"
#include "zvt/named_mutex.h"

namespace zvt {
namespace {

// Creates `dir` (mode 0700) if missing and checks that nobody else can plant files in it.
bool PrepareDir(const std::string& dir, std::string& error) {
  // EEXIST lets an existing directory through, leaving its owner and mode to CheckPrivateDir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::generic_category().message(errno);
    return false;
  }
  return CDirUtil::CheckPrivateDir(dir, &error);
}

}  // namespace

std::string CNamedMutex::RuntimeDir() {
  // The order is ORVANE_RUN_DIR, then /run/orvane for root, then XDG_RUNTIME_DIR/orvane, and
  // otherwise a per-user directory such as /tmp/orvane-1000 for euid 1000.
  if (std::string dir = CEnvUtil::GetSetting("ORVANE_RUN_DIR"); !dir.empty()) return dir;
  if (::geteuid() == 0) return "/run/orvane";
  if (std::string xdg = CEnvUtil::GetSetting("XDG_RUNTIME_DIR"); !xdg.empty()) {
    return xdg + "/orvane";
  }
  return "/tmp/orvane-" + std::to_string(::geteuid());
}

namespace {

enum class LockResult { kLocked, kHeldElsewhere, kFailed };

// Opens "<dir>/<file_name>" (never through a symlink) and takes the exclusive lock without
// waiting. kLocked with the descriptor in `fd`; kFailed with a reason in `error`.
LockResult LockFileIn(const std::string& dir, const std::string& file_name, int* fd,
                      std::string& error) {
  if (!PrepareDir(dir, error)) return LockResult::kFailed;
  const std::string path = dir + "/" + file_name;
  // O_NOFOLLOW refuses a symlink as the last component, and O_CLOEXEC keeps the descriptor, and
  // with it the lock, out of programs started by exec.
  const int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle < 0) {
    error = "cannot open " + path + ": " + std::generic_category().message(errno);
    return LockResult::kFailed;
  }
  struct stat st;
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ::close(handle);
    return LockResult::kFailed;
  }
  int rc;
  // A signal interrupting flock is retried; LOCK_NB turns a held lock into EWOULDBLOCK instead of
  // a wait.
  do {
    rc = ::flock(handle, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(handle);
    if (err == EWOULDBLOCK) return LockResult::kHeldElsewhere;
    error = "cannot lock " + path + ": " + std::generic_category().message(err);
    return LockResult::kFailed;
  }
  *fd = handle;
  return LockResult::kLocked;
}

}  // namespace

CNamedMutex::Result CNamedMutex::Acquire(const std::string& name, const Options& options,
                                         std::unique_ptr<CNamedMutex>& out, std::string& error) {
  error.clear();
  std::vector<std::string> dirs = {options.runtime_dir.empty() ? RuntimeDir()
                                                               : options.runtime_dir};
  // A fallback equal to the first directory is skipped because a second descriptor on the same
  // file would conflict with our own lock and report kAlreadyExists.
  if (!options.fallback_dir.empty() && options.fallback_dir != dirs[0]) {
    dirs.push_back(options.fallback_dir);
  }
  const std::string file_name = SafeFileName(name) + ".lock";
  std::vector<intptr_t> held;
  std::string reasons;
  for (const std::string& dir : dirs) {
    int fd = -1;
    std::string why;
    switch (LockFileIn(dir, file_name, &fd, why)) {
      case LockResult::kLocked:
        held.push_back(fd);
        break;
      case LockResult::kHeldElsewhere:
        // Locks already taken in earlier directories are given back before the conflict is
        // reported.
        for (intptr_t handle : held) ::close(static_cast<int>(handle));
        return Result::kAlreadyExists;
      case LockResult::kFailed:
        reasons += (reasons.empty() ? "" : "; ") + why;
        break;
    }
  }
  // Failure reasons are returned even with kAcquired, for example when /run/orvane cannot be
  // created but the fallback directory locks.
  error = reasons;
  if (held.empty()) return Result::kFailed;
  out.reset(new CNamedMutex(std::move(held)));
  return Result::kAcquired;
}

void CNamedMutex::Release() {
  // Closing the last descriptor of a lock file drops its flock.
  for (intptr_t handle : handles_) ::close(static_cast<int>(handle));
  handles_.clear();
}

CNamedMutex::~CNamedMutex() { Release(); }

}  // namespace zvt
