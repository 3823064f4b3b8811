/*
 * Works out how many CPUs a process may use: the online count, narrowed by the affinity count and
 * by a CPU quota rounded up to whole CPUs, and never below one. The parsers turn cgroup quota
 * texts into quota and period microseconds and leave their outputs untouched on failure.
 * CgroupPathOf picks a controller's path out of text in the /proc/self/cgroup form.
 */
#include "corvex/effective_cpus.h"

#include <cstdlib>

namespace {

// A whole decimal number filling `text` after surrounding blanks and a line end are dropped.
bool WholeNumber(const std::string& text, int64_t& value) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\t' ||
                         text[end - 1] == '\r')) {
    --end;
  }
  bool negative = false;
  if (begin < end && text[begin] == '-') {
    negative = true;
    ++begin;
  }
  // With at most 18 digits the result stays below 10^18, so the loop cannot overflow int64_t; a
  // lone "-" or blank text gives false.
  if (begin == end || end - begin > 18) return false;
  int64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  value = negative ? -result : result;
  return true;
}

}  // namespace

int EffectiveCpuCount(int online, int affinity, int64_t quota_us, int64_t period_us) {
  int cpus = online < 1 ? 1 : online;
  // An affinity of zero or less counts as unknown and leaves the count alone.
  if (affinity > 0 && affinity < cpus) cpus = affinity;
  if (quota_us > 0 && period_us > 0) {
    // Rounded up: quota 150000 and period 100000 give (150000 + 99999) / 100000 = 2 CPUs.
    const int64_t quota_cpus = (quota_us + period_us - 1) / period_us;
    if (quota_cpus < cpus) cpus = static_cast<int>(quota_cpus);
  }
  return cpus < 1 ? 1 : cpus;
}

bool ParseCgroupCpuMax(const std::string& text, int64_t& quota_us, int64_t& period_us) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return false;
  int64_t quota = 0;
  int64_t period = 0;
  // A quota of "max", as in "max 100000", is no number, so false here means no limit; zero or
  // negative values are refused the same way.
  if (!WholeNumber(text.substr(0, space), quota) || !WholeNumber(text.substr(space + 1), period) ||
      quota <= 0 || period <= 0) {
    return false;
  }
  quota_us = quota;
  period_us = period;
  return true;
}

bool ParseCgroupCfsQuota(const std::string& quota_text, const std::string& period_text,
                         int64_t& quota_us, int64_t& period_us) {
  int64_t quota = 0;
  int64_t period = 0;
  if (!WholeNumber(quota_text, quota) || !WholeNumber(period_text, period) || quota <= 0 ||
      period <= 0) {
    return false;
  }
  quota_us = quota;
  period_us = period;
  return true;
}

bool CgroupPathOf(const std::string& proc_self_cgroup, const std::string& controller,
                  std::string& path) {
  size_t line_start = 0;
  while (line_start < proc_self_cgroup.size()) {
    size_t line_end = proc_self_cgroup.find('\n', line_start);
    if (line_end == std::string::npos) line_end = proc_self_cgroup.size();
    const std::string line = proc_self_cgroup.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // "<id>:<controllers>:<path>"; the path may itself hold colons.
    const size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    bool match = false;
    if (controller.empty()) {
      // An empty controller matches only the unified line, e.g. "0::/user.slice" gives
      // "/user.slice".
      match = controllers.empty() && line.compare(0, first, "0") == 0;
    } else {
      size_t start = 0;
      while (start <= controllers.size()) {
        size_t comma = controllers.find(',', start);
        if (comma == std::string::npos) comma = controllers.size();
        // Whole names are compared: "cpu,cpuacct" matches "cpu", but not "cpuset".
        if (controllers.compare(start, comma - start, controller) == 0) match = true;
        start = comma + 1;
      }
    }
    if (match) {
      path = line.substr(second + 1);
      return true;
    }
  }
  return false;
}
