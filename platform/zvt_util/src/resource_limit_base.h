// What the two IResourceLimitUtil implementations (control groups, a job object) share: the
// figures, the group-name check, and the options, lock and group name every instance holds.
#ifndef ZVT_SRC_RESOURCE_LIMIT_BASE_H_
#define ZVT_SRC_RESOURCE_LIMIT_BASE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "zvt/lock_util.h"
#include "zvt/resource_limit_util.h"
#include "zvt/thread_annotations.h"

namespace zvt {
namespace resource_limit {

// The CPU period the limits are figured in (100 ms), and one MiB.
constexpr int64_t kCpuPeriodUs = 100000;
constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr size_t kMaxGroupNameLength = 64;
constexpr const char kDefaultGroupName[] = "orvane";

// A group name is 1 to 64 of [A-Za-z0-9_.-], neither "." nor holding "..": it becomes one
// path component (a control group) or part of an object name (a job).
inline bool ValidGroupName(const std::string& name) {
  if (name.empty() || name.size() > kMaxGroupNameLength) return false;
  if (name == "." || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

inline int ClampToInt(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

// The options, the lock over the system-specific state, and the group name with its setter
// and getter (an invalid name is kept as "", which the applies refuse).
class ResourceLimitBase : public IResourceLimitUtil {
 public:
  void SetGroupName(std::string name) override {
    MutexLock lock(&mutex_);
    name_ = ValidGroupName(name) ? std::move(name) : std::string();
  }

  std::string GroupName() override {
    MutexLock lock(&mutex_);
    return name_;
  }

 protected:
  explicit ResourceLimitBase(ResourceLimitOptions options) : options_(std::move(options)) {}

  // Constant after construction
  const ResourceLimitOptions options_;

  Mutex mutex_;
  std::string name_ ZVT_GUARDED_BY(mutex_) = kDefaultGroupName;
};

}  // namespace resource_limit
}  // namespace zvt

#endif  // ZVT_SRC_RESOURCE_LIMIT_BASE_H_
