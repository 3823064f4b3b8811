// InstanceGuard: the process-wide single-instance lock ("ins_Orvane_" + mode) and pid file.
// Created on first use on the main thread; the lock is released when the process ends, by the
// terminate handler, which may run on any thread (a termination signal's, for instance).
#ifndef ORVANE_SRC_HOST_INSTANCE_GUARD_H_
#define ORVANE_SRC_HOST_INSTANCE_GUARD_H_

#include <memory>
#include <mutex>
#include <string>

#include "zvt/named_mutex.h"

class InstanceGuard {
 public:
  static InstanceGuard& Instance();

  // Takes the lock of `mode` and writes the process id into `pid_file`. False only when
  // another live process holds the lock. When no lock can be created at all (for instance the
  // lock file is a symlink) it says why on the log and returns true without a guard or pid
  // file, so a broken runtime directory never stops the agent's worker.
  bool Acquire(const std::string& mode, const std::string& pid_file);
  bool Holds() const;

 private:
  InstanceGuard();
  static void ReleaseAtExit();

  mutable std::mutex guard_mutex_;
  std::unique_ptr<zvt::CNamedMutex> mutex_;  // guarded by guard_mutex_
};

#endif  // ORVANE_SRC_HOST_INSTANCE_GUARD_H_
