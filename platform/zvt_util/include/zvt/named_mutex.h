// CNamedMutex: a machine-wide named lock held for the life of a process.
//
// On POSIX it is an exclusive flock() on the file "<dir>/<name>.lock". The primary directory is
// the runtime directory: $ORVANE_RUN_DIR, else /run/orvane (root) or $XDG_RUNTIME_DIR/orvane,
// else /tmp/orvane-<uid>, created with mode 0700 when missing. A caller may name a fallback
// directory that the agent owns (the host uses the directory of its pid file). A directory is
// used only when it is a real directory (not a symlink), owned by the caller (or root) and not
// writable by group or others, so another user can neither squat the lock nor plant a file in
// its place; lock files are opened without following a symlink, mode 0600.
//
// Acquire takes the lock in every usable directory of the two, so a process that had to use
// only the fallback (its runtime directory squatted, say) and one that could use both still
// exclude each other. The kernel drops the locks when the holder dies, so a crashed holder
// never blocks a new one. Names are made file-safe (bytes outside [A-Za-z0-9._-] become %XX).
//
// On Windows it is a named mutex object of the session's namespace, created with the name as
// given (CreateMutexW, owned by the creator from the start): the name already existing means
// another process holds it. The directories of Options are not used there; the system closes
// the handle, and with the last one the name goes, when the holder ends.
#ifndef ZVT_NAMED_MUTEX_H_
#define ZVT_NAMED_MUTEX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zvt {

class CNamedMutex {
 public:
  enum class Result {
    kAcquired,       // we hold the lock now
    kAlreadyExists,  // another live process holds it
    kFailed,         // no lock could be created (error() says why)
  };

  struct Options {
    // The primary directory; "" = RuntimeDir().
    std::string runtime_dir;
    // A directory the agent owns, used as well (and alone when the primary one is unusable);
    // "" = none. Created (mode 0700) when missing.
    std::string fallback_dir;
  };

  ~CNamedMutex();  // releases the lock
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Tries to take the lock named `name` without waiting, in each usable directory of
  // `options`. `out` receives the held lock on kAcquired, and `error` then says why a
  // directory could not be used ("" when every directory was usable); on kFailed (no usable
  // directory at all) `error` names the reason for each. kAlreadyExists as soon as another
  // live process holds the lock in any of them.
  static Result Acquire(const std::string& name, const Options& options,
                        std::unique_ptr<CNamedMutex>& out, std::string& error);
  static Result Acquire(const std::string& name, std::unique_ptr<CNamedMutex>& out,
                        std::string& error) {
    return Acquire(name, Options(), out, error);
  }
  // The default primary directory of the lock files (created on demand by Acquire).
  static std::string RuntimeDir();
  // `name` with every byte outside [A-Za-z0-9._-] written as %XX.
  static std::string SafeFileName(const std::string& name);

  void Release();

 private:
  explicit CNamedMutex(std::vector<intptr_t> handles) : handles_(std::move(handles)) {}
  // POSIX: one open lock file descriptor per directory the lock is held in; Windows: the one
  // mutex handle.
  std::vector<intptr_t> handles_;
};

}  // namespace zvt

#endif  // ZVT_NAMED_MUTEX_H_
