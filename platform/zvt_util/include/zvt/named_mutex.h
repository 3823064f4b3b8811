// CNamedMutex: a machine-wide named lock held for the life of a process.
//
// On POSIX it is an exclusive flock() on the file "<runtime dir>/<name>.lock", where the
// runtime directory is $ORVANE_RUN_DIR, else /run/orvane (root) or $XDG_RUNTIME_DIR/orvane,
// else /tmp/orvane-<uid>; the directory is created with mode 0700 and must be owned by the
// caller (or root) and not writable by others. The lock file is opened without following a
// symlink, mode 0600. The kernel drops the lock when the holder dies, so a crashed holder never
// blocks a new one. Names are made file-safe (bytes outside [A-Za-z0-9._-] become %XX).
#ifndef ZVT_NAMED_MUTEX_H_
#define ZVT_NAMED_MUTEX_H_

#include <memory>
#include <string>

namespace zvt {

class CNamedMutex {
 public:
  enum class Result {
    kAcquired,       // we hold the lock now
    kAlreadyExists,  // another live process holds it
    kFailed,         // no lock could be created (error() says why)
  };

  ~CNamedMutex();  // releases the lock
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Tries to take the lock named `name` without waiting. `out` receives the held lock on
  // kAcquired; `error` a readable reason on kFailed.
  static Result Acquire(const std::string& name, std::unique_ptr<CNamedMutex>& out,
                        std::string& error);
  // The directory the lock files live in (created on demand by Acquire).
  static std::string RuntimeDir();
  // `name` with every byte outside [A-Za-z0-9._-] written as %XX.
  static std::string SafeFileName(const std::string& name);

  void Release();

 private:
  explicit CNamedMutex(int handle) : handle_(handle) {}
  int handle_;
};

}  // namespace zvt

#endif  // ZVT_NAMED_MUTEX_H_
