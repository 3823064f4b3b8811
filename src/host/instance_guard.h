// InstanceGuard: the process-wide single-instance lock ("ins_Orvane_" + mode) and pid file.
// Created on first use on the main thread; the lock is released when the process ends, by the
// terminate handler, which may run on any thread (a termination signal's, for instance).
#ifndef ORVANE_SRC_HOST_INSTANCE_GUARD_H_
#define ORVANE_SRC_HOST_INSTANCE_GUARD_H_

#include <memory>
#include <string>

#include "zvt/lock_util.h"
#include "zvt/named_mutex.h"

namespace orvane {

class InstanceGuard {
 public:
  static InstanceGuard& Instance();

  // Takes the lock of `mode` and writes the process id into `pid_file`. The lock is held in
  // the runtime directory and in the pid file's directory (created when missing), in each one
  // that is safe; a directory that is not (absent and not creatable, not a directory, a
  // symlink, another user's, writable by others) is named in a warning line. False only when
  // another live process holds the lock. When no safe place exists at all it says why on the
  // log and returns true without a guard or pid file, so a broken installation never stops the
  // agent's worker.
  bool Acquire(const std::string& mode, const std::string& pid_file);
  bool Holds() const;

 private:
  InstanceGuard();
  static void ReleaseAtExit();

  mutable zvt::CMutexUtil guard_mutex_;
  std::unique_ptr<zvt::CNamedMutex> mutex_ ZVT_GUARDED_BY(guard_mutex_);
};

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_INSTANCE_GUARD_H_
