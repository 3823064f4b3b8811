// Process primitives on POSIX systems (Linux /proc for the executable path and memory table).
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "util_os.h"
#include "zvt/lock_util.h"
#include "zvt/thread_annotations.h"

extern char** environ;

namespace zvt {
namespace os {
namespace {

// Owns the spawn attribute and file-action objects for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an error number.
  int Prepare(const std::string& workdir, const std::string& output_file) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // The host may block or ignore signals on its threads; the child starts clean.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0 && !output_file.empty()) {
      rc = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, output_file.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Log files, sockets and lock files of the host are not the child's business (and an
    // inherited lock descriptor would keep the host's instance lock alive after it ends).
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    if (rc == 0 && !workdir.empty()) {
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, workdir.c_str());
    }
#else
    if (rc == 0 && !workdir.empty()) rc = ENOSYS;
#endif
    return rc;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Collects the exit status of the processes SpawnProcess started, so none of them stays a
// zombie, and only those: waitpid() is called with their own pids, never with -1, so children
// that plugins start and wait for themselves keep their statuses. One thread, started with the
// first child, looks at the pending pids with WNOHANG; the pause between looks starts at
// kFirstPause when a child is added and doubles up to kLongestPause, so a short-lived child is
// gone soon and long-lived ones cost a look now and then. Leaked on purpose (the thread may
// run while static destructors run at exit).
class ChildReaper {
 public:
  static ChildReaper& Instance() {
    static ChildReaper* reaper = new ChildReaper();
    return *reaper;
  }

  void Add(pid_t pid) {
    MutexLock lock(&mutex_);
    pending_.push_back(pid);
    pause_ = kFirstPause;
    if (!thread_started_) {
      try {
        std::thread(&ChildReaper::Run, this).detach();
        thread_started_ = true;
      } catch (const std::system_error&) {
        // No thread: the pids stay pending and the next Add tries again.
      }
    }
    wake_.Signal();
  }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{10};
  static constexpr std::chrono::milliseconds kLongestPause{500};

  void Run() {
    MutexLock lock(&mutex_);
    for (;;) {
      while (pending_.empty()) wake_.Wait();
      auto reaped = [](pid_t pid) {
        int status = 0;
        pid_t rc;
        do {
          rc = ::waitpid(pid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        // ECHILD: someone else collected it already; either way it is no longer ours to wait.
        return rc == pid || (rc < 0 && errno == ECHILD);
      };
      pending_.erase(std::remove_if(pending_.begin(), pending_.end(), reaped), pending_.end());
      if (pending_.empty()) continue;
      const std::chrono::milliseconds pause = pause_;
      pause_ = std::min(pause_ * 2, kLongestPause);
      wake_.WaitFor(pause);
    }
  }

  Mutex mutex_;
  CondVar wake_{&mutex_};
  std::vector<pid_t> pending_ ZVT_GUARDED_BY(mutex_);
  std::chrono::milliseconds pause_ ZVT_GUARDED_BY(mutex_) = kFirstPause;
  bool thread_started_ ZVT_GUARDED_BY(mutex_) = false;
};

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);  // may have been cut: try again with more room
  }
  // The kernel marks an executable that was deleted or replaced since the start (a package
  // upgrade) with " (deleted)". The path is the program's installed place, where the new
  // executable now lies: the mark is no part of it.
  static const std::string kDeletedMark = " (deleted)";
  if (buffer.size() > kDeletedMark.size() &&
      buffer.compare(buffer.size() - kDeletedMark.size(), kDeletedMark.size(), kDeletedMark) == 0) {
    buffer.resize(buffer.size() - kDeletedMark.size());
  }
  return buffer;
}

int LastErrorCode() { return errno; }

void SetLastErrorCode(int code) { errno = code; }

bool SpawnProcess(const std::string& file, const std::string& workdir,
                  const std::vector<std::string>& args, const std::string& output_file,
                  uint64_t* pid_out) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare(workdir, output_file);
  pid_t pid = 0;
  // glibc reports a failed exec in the child (missing file, no permission, bad workdir) as
  // the result of posix_spawn itself.
  if (rc == 0)
    rc = ::posix_spawn(&pid, file.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  ChildReaper::Instance().Add(pid);
  *pid_out = static_cast<uint64_t>(pid);
  return true;
}

void ExitImmediately(int status) { ::_exit(status); }

bool ReadMemoryTable(std::string* text) {
  std::ifstream in("/proc/meminfo");
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return !text->empty();
}

bool ReadAddressSpace(int64_t* limit_kib, int64_t* used_kib) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  *limit_kib = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur / 1024);
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  if (!(in >> pages)) return false;
  *used_kib = static_cast<int64_t>(pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024);
  return true;
}

namespace {

std::string ProcPath(uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads the target of the symbolic link `link`; false when it cannot be read.
bool ReadLinkText(const std::string& link, std::string* target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), &buffer[0], buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *target = buffer;
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  *text = content.str();
  return true;
}

}  // namespace

bool ReadProcessFacts(uint32_t pid, ProcessFacts* facts) {
  if (pid == 0) return false;
  std::ifstream in(ProcPath(pid, "stat"));
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name (field 2) may hold spaces and parentheses; the fields after the last ')'
  // are plain numbers: state, ppid, ... (field 3 onwards, see proc(5)).
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  int64_t value = 0;
  int64_t parent = 0;
  int64_t group = 0;
  int64_t session = 0;
  if (!(fields >> state >> parent >> group >> session)) return false;
  // Fields 7..13 are not needed here; 14 utime, 15 stime, 20 num_threads, 22 starttime,
  // 23 vsize (bytes), 24 rss (pages).
  for (int field = 7; field <= 13; ++field) {
    if (!(fields >> value)) return false;
  }
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  if (!(fields >> user_ticks >> system_ticks)) return false;
  for (int field = 16; field <= 19; ++field) {
    if (!(fields >> value)) return false;
  }
  int64_t threads = 0;
  int64_t itrealvalue = 0;
  uint64_t start_ticks = 0;
  uint64_t vsize = 0;
  int64_t rss_pages = 0;
  if (!(fields >> threads >> itrealvalue >> start_ticks >> vsize >> rss_pages)) return false;
  facts->state = state.empty() ? '\0' : state[0];
  facts->parent_pid = static_cast<uint32_t>(parent);
  facts->process_group = group;
  facts->session = session;
  facts->cpu_ticks = user_ticks + system_ticks;
  facts->virtual_kib = static_cast<int64_t>(vsize / 1024);
  facts->threads = static_cast<int32_t>(threads);
  facts->start_ticks = start_ticks;
  facts->resident_kib = rss_pages * (::sysconf(_SC_PAGESIZE) / 1024);
  return true;
}

bool ReadProcessExePath(uint32_t pid, std::string* path) {
  if (pid == 0) return false;
  return ReadLinkText(ProcPath(pid, "exe"), path);
}

bool ReadProcessComm(uint32_t pid, std::string* name) {
  if (pid == 0) return false;
  std::string text;
  if (!ReadWholeFile(ProcPath(pid, "comm"), &text) || text.empty()) return false;
  if (text.back() == '\n') text.pop_back();
  *name = text;
  return true;
}

bool ReadProcessCwd(uint32_t pid, std::string* path) {
  if (pid == 0) return false;
  return ReadLinkText(ProcPath(pid, "cwd"), path);
}

bool ReadProcessCmdline(uint32_t pid, std::string* bytes) {
  if (pid == 0) return false;
  // /proc/<pid>/cmdline of a live process reads empty only for kernel threads and zombies;
  // a missing process fails to open.
  return ReadWholeFile(ProcPath(pid, "cmdline"), bytes);
}

bool ListProcessIds(std::vector<uint32_t>* pids) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  pids->clear();
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of one's own
  while (const struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name == '\0') continue;
    uint64_t value = 0;
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || value > UINT32_MAX / 10) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (digits && value > 0 && value <= UINT32_MAX) pids->push_back(static_cast<uint32_t>(value));
  }
  ::closedir(dir);
  std::sort(pids->begin(), pids->end());
  return true;
}

bool KillProcessNow(uint64_t pid) {
  // 0 and values that turn negative as a pid_t would signal a whole process group (or every
  // process this user may signal): never.
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) {
    errno = ESRCH;
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

int64_t ClockTicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

bool ReadProcessOwnerUid(uint32_t pid, int64_t* uid) {
  if (pid == 0) return false;
  std::ifstream in(ProcPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    int64_t real_uid = -1;
    if (!(fields >> real_uid)) return false;
    *uid = real_uid;
    return true;
  }
  return false;
}

bool IsProcessOfCurrentUser(uint32_t pid) {
  int64_t uid = -1;
  return ReadProcessOwnerUid(pid, &uid) && uid == static_cast<int64_t>(::getuid());
}

bool CountProcessDescriptors(uint32_t pid, int32_t* count) {
  if (pid == 0) return false;
  DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
  if (dir == nullptr) return false;
  int32_t entries = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of one's own
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  // Listing /proc/self/fd holds one descriptor of its own for the listing.
  if (pid == CurrentProcessId() && entries > 0) --entries;
  *count = entries;
  return true;
}

bool ReadBootTime(int64_t* boot_seconds, int64_t* ticks_per_second) {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "btime ") != 0) continue;
    std::istringstream value(line.substr(6));
    if (!(value >> *boot_seconds)) return false;
    *ticks_per_second = ::sysconf(_SC_CLK_TCK);
    return *ticks_per_second > 0;
  }
  return false;
}

int64_t RaiseOpenFileLimit(int64_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t target = wanted <= 0 ? 0 : static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    const rlim_t bounded =
        limit.rlim_max == RLIM_INFINITY ? target : std::min(target, limit.rlim_max);
    struct rlimit raised = limit;
    raised.rlim_cur = bounded;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory of its arenas (and, once a large block has been freed, serves
  // the next large ones from the heap instead of mmap); only a trim returns it.
  malloc_trim(0);
#endif
}

}  // namespace os
}  // namespace zvt
