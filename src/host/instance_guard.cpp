#include "instance_guard.h"

#include <cstdio>

#include "host_facts.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/process_util.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {
constexpr char kMutexPrefix[] = "ins_Orvane_";
}  // namespace

InstanceGuard& InstanceGuard::Instance() {
  // Leaked on purpose: the terminate handler may run while static objects are destroyed.
  static InstanceGuard* guard = new InstanceGuard();
  return *guard;
}

InstanceGuard::InstanceGuard() {
  zvt::CToolUtil::AddTerminateHandler(&InstanceGuard::ReleaseAtExit);
}

void InstanceGuard::ReleaseAtExit() {
  InstanceGuard& guard = Instance();
  zvt::CMutexLockUtil lock(&guard.guard_mutex_);
  if (guard.mutex_) guard.mutex_->Release();
}

bool InstanceGuard::Holds() const {
  zvt::CMutexLockUtil lock(&guard_mutex_);
  return mutex_ != nullptr;
}

bool InstanceGuard::Acquire(const std::string& mode, const std::string& pid_file) {
  // The pid file's directory (under "global_data") is ours: it also takes a copy of the lock,
  // so a runtime directory that another user squatted or made unsafe cannot switch the guard
  // off.
  const std::string dir = zvt::CToolUtil::GetFileDirPath(pid_file);
  if (!dir.empty() && !zvt::CFileUtil::IsExists(dir)) zvt::CDirCom(dir).mkpath(".");
  zvt::CNamedMutex::Options options;
  options.fallback_dir = dir;

  std::unique_ptr<zvt::CNamedMutex> mutex;
  std::string error;
  switch (zvt::CNamedMutex::Acquire(kMutexPrefix + mode, options, mutex, error)) {
    case zvt::CNamedMutex::Result::kAlreadyExists:
      return false;
    case zvt::CNamedMutex::Result::kFailed:
      zvt::CLogMessage::GetInstance()->log(
          zvt::ZVT_LOG_WARNING, source_tag::kInstanceGuard, __LINE__,
          "single-instance lock unavailable (%s); running without lock and pid file%s",
          error.c_str(), "");
      return true;
    case zvt::CNamedMutex::Result::kAcquired:
      break;
  }
  if (!error.empty()) {
    zvt::CLogMessage::GetInstance()->log(zvt::ZVT_LOG_WARNING, source_tag::kInstanceGuard, __LINE__,
                                         "single-instance lock held only where it is safe (%s)%s",
                                         error.c_str(), "");
  }
  {
    zvt::CMutexLockUtil lock(&guard_mutex_);
    mutex_ = std::move(mutex);
  }

  char text[64];
  std::snprintf(text, sizeof(text), "%d",
                static_cast<int>(zvt::GetProcessUtil()->GetCurrentProcessId()));
  zvt::CFileUtil::WriteNewFile(pid_file, text, false);
  return true;
}

}  // namespace orvane
