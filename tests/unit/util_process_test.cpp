// Processes around the host: the termination signals, the children StartProcess starts, the
// process queries of IProcessUtil and the open-file limit. On Windows the children are the
// test's child program (fixtures/util_child_program.cpp), and the test checks the library's
// answers against the Win32 calls themselves.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <stdio.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "zvt/process_host.h"
#include "zvt/process_util.h"
#include "zvt/tool_util.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

using zvt::CToolUtil;

// NOLINTNEXTLINE(concurrency-mt-unsafe): no thread changes the environment
const bool kUnderWine = std::getenv("ORVANE_UNDER_WINE") != nullptr;

void Say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

#if !defined(_WIN32)

// The thread sanitizer's runtime holds back asynchronous signals until the receiving thread
// reaches one of its own safe points; a child forked without exec that signals itself and
// exits at once never reaches one, so under it the forked child's default action cannot be
// observed. Everything else runs the same.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedChildSignalObservable = false;
#else
constexpr bool kForkedChildSignalObservable = true;
#endif

// The "SigBlk:" line that a program started with posix_spawn (no signal attribute, so it
// inherits the calling thread's mask; no shell, which might reset the mask itself) reports for
// itself.
std::string ChildBlockedMask() {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("SigBlk"),
                  const_cast<char*>("/proc/self/status"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
  ::close(fds[0]);
  if (rc != 0) return "spawn failed";
  ::waitpid(pid, nullptr, 0);
  return text.empty() ? "no output" : text;
}

// In a child process of its own: after InstallTerminationSignals, processes started from the
// main thread and from a later thread block no signal; a process forked (without exec) that
// gets SIGTERM dies of it without ending us; SIGTERM to us runs the orderly end (status 0, the
// terminate handlers run).
void SignalsLeaveChildrenAlone() {
  ::alarm(30);  // a bound: a broken signal path ends this child instead of hanging the test
  if (!zvt::InstallTerminationSignals()) Say("install failed\n");
  CToolUtil::AddTerminateHandler([] { Say("orderly end\n"); });
  Say("main " + ChildBlockedMask());
  std::string from_thread;
  std::thread([&from_thread] { from_thread = ChildBlockedMask(); }).join();
  Say("thread " + from_thread);

  if (kForkedChildSignalObservable) {
    const pid_t forked = ::fork();
    if (forked == 0) {
      ::kill(::getpid(), SIGTERM);
      ::_exit(9);  // not reached when SIGTERM takes its default action
    }
    int status = 0;
    ::waitpid(forked, &status, 0);
    if (WIFSIGNALED(status)) {
      Say("forked child killed by " + std::to_string(WTERMSIG(status)) + "\n");
    }
  }

  ::kill(::getpid(), SIGTERM);  // to the process, as an operator's `kill` sends it
  for (;;) ::pause();
}

TEST(ProcessHostDeathTest, TerminationSignalsLeaveChildrenAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected =
      std::string("^main SigBlk:\t0000000000000000\n") + "thread SigBlk:\t0000000000000000\n" +
      (kForkedChildSignalObservable ? "forked child killed by 15\n" : "") + "orderly end\n$";
  EXPECT_EXIT(SignalsLeaveChildrenAlone(), testing::ExitedWithCode(0), expected);
}

#endif  // !_WIN32

#if defined(_WIN32)
// The child program as an absolute path of this system.
std::string ChildProgram() { return std::filesystem::absolute(UTIL_CHILD_PROGRAM_PATH).string(); }

// `path` with the library's '/' separators.
std::string LibraryPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string OwnImagePath() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return LibraryPath(std::filesystem::path(std::wstring(buffer, n)).string());
}

// Whether `pid` names a process that has not ended, asked of the system directly.
bool ProcessAlive(uint64_t pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

void KillDirectly(uint64_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
}

// The module file name of `module`, last component only.
std::string ModuleName(HMODULE module) {
  char buffer[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(module, buffer, MAX_PATH);
  const std::string path(buffer, n);
  return path.substr(path.find_last_of("\\/") + 1);
}

TEST(ProcessHostTest, FindsModulesLoadedInTheProcessAndTheirSymbols) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  const std::string kernel_name = ModuleName(kernel);
  void* found = zvt::FindLoadedModuleHandle(kernel_name);
  EXPECT_EQ(found, reinterpret_cast<void*>(kernel)) << kernel_name;
  EXPECT_EQ(zvt::FindModuleSymbol(found, "GetCurrentProcessId"),
            reinterpret_cast<void*>(::GetProcAddress(kernel, "GetCurrentProcessId")));
  EXPECT_EQ(zvt::FindModuleSymbol(found, "NoSuchExport"), nullptr);
  EXPECT_EQ(zvt::FindModuleSymbol(nullptr, "GetCurrentProcessId"), nullptr);
  // The program itself is a module of the process too.
  EXPECT_EQ(zvt::FindLoadedModuleHandle(ModuleName(nullptr)),
            reinterpret_cast<void*>(::GetModuleHandleW(nullptr)));
  // Names are compared whole and byte for byte; nothing is loaded on the way.
  EXPECT_EQ(zvt::FindLoadedModuleHandle(kernel_name.substr(0, 6)), nullptr);
  EXPECT_EQ(zvt::FindLoadedModuleHandle("winhttp.dll"), nullptr);
  EXPECT_EQ(::GetModuleHandleW(L"winhttp.dll"), nullptr);
  EXPECT_EQ(zvt::FindLoadedModuleHandle(""), nullptr);
}

// In a child process of its own, on a console of its own (so that the event reaches no other
// process): Ctrl-Break runs the orderly end (status 0, the terminate handlers run).
void ConsoleBreakRunsTheOrderlyEnd() {
  ::FreeConsole();
  if (!::AllocConsole()) Say("no console\n");
  if (!zvt::InstallTerminationSignals()) Say("install failed\n");
  if (!zvt::InstallTerminationSignals()) Say("second install failed\n");
  CToolUtil::AddTerminateHandler([] { Say("orderly end\n"); });
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) Say("no event\n");
  ::Sleep(30000);  // a bound: a broken event path ends here with status 3
  std::_Exit(3);
}

// Under Wine only the installation: it cannot send console control events.
void InstallTwice() {
  if (!zvt::InstallTerminationSignals()) Say("install failed\n");
  if (!zvt::InstallTerminationSignals()) Say("second install failed\n");
  std::_Exit(0);
}

TEST(ProcessHostDeathTest, ConsoleControlEventsRunTheOrderlyEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (kUnderWine) {
    EXPECT_EXIT(InstallTwice(), testing::ExitedWithCode(0), "^$");
    GTEST_SKIP() << "Wine's GenerateConsoleCtrlEvent fails: only the installation was checked";
  }
  EXPECT_EXIT(ConsoleBreakRunsTheOrderlyEnd(), testing::ExitedWithCode(0), "^orderly end\\s*$");
}
#else
// The state letter of a process in /proc/<pid>/stat, or '\0' when there is no such process.
char ProcessState(uint64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

bool ProcessAlive(uint64_t pid) { return ProcessState(pid) != '\0'; }
#endif

// Polls (without reaping anything itself) until `pid` is no longer a process; generous limit.
bool WaitUntilGone(uint64_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

#if defined(_WIN32)
// Whether the process object of `pid` is gone: an ended process stays openable while anyone
// (this process included) holds a handle to it.
bool ProcessObjectGone(uint64_t pid) {
  for (int i = 0; i < 1500; ++i) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    ::CloseHandle(process);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Windows keeps no zombies, so there is nothing to reap; what must not stay behind are the
// handles of the started process and its first thread.
TEST(StartProcessTest, ChildrenLeaveNoHandleBehind) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  const uint32_t self = util->GetCurrentProcessId();
  uint64_t pid = 0;
  // A first start loads what process creation needs once.
  ASSERT_TRUE(CToolUtil::StartProcess(ChildProgram(), "", {"exit", "0"}, pid, ""));
  ASSERT_TRUE(ProcessObjectGone(pid));
  const int32_t before = util->GetProcessHandleCount(self);
  std::vector<uint64_t> started;
  for (const char* code : {"0", "3", "0", "5"}) {
    ASSERT_TRUE(CToolUtil::StartProcess(ChildProgram(), "", {"exit", code}, pid, ""));
    started.push_back(pid);
  }
  for (uint64_t child : started) EXPECT_TRUE(ProcessObjectGone(child)) << child;
  // Wine counts no handles (GetProcessHandleCount answers 0).
  if (!kUnderWine) {
    EXPECT_GT(before, 0);
    EXPECT_EQ(util->GetProcessHandleCount(self), before);
  }
}
#else
TEST(StartProcessTest, EndedChildrenAreReapedAndOthersKeepTheirStatus) {
  // A child that some other code starts and waits for itself.
  pid_t own = 0;
  char* own_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                      const_cast<char*>("sleep 0.3; exit 5"), nullptr};
  ASSERT_EQ(::posix_spawn(&own, "/bin/sh", nullptr, nullptr, own_argv, environ), 0);

  // Children of StartProcess that end at once, with a failure, and a little later.
  const char* scripts[] = {"exit 0", "exit 3", "sleep 0.6"};
  std::vector<uint64_t> started;
  for (const char* script : scripts) {
    uint64_t pid = 0;
    ASSERT_TRUE(CToolUtil::StartProcess("/bin/sh", "", {"-c", script}, pid, ""));
    started.push_back(pid);
  }
  for (uint64_t pid : started) {
    EXPECT_TRUE(WaitUntilGone(pid)) << "child " << pid << " state " << ProcessState(pid);
  }

  // The reaper ran all along; it never collected the other child's status.
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}
#endif

// ---- IProcessUtil

// A child that lives until it is killed; reaped by the library's reaper once it ends.
class SleepingChild {
 public:
#if defined(_WIN32)
  SleepingChild() { CToolUtil::StartProcess(ChildProgram(), "", {"sleep", "30"}, pid_, ""); }
  ~SleepingChild() { KillDirectly(pid_); }
#else
  SleepingChild() { CToolUtil::StartProcess("/bin/sleep", "", {"30"}, pid_, ""); }
  ~SleepingChild() {
    if (pid_ != 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
#endif
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  uint64_t pid_ = 0;
};

#if defined(_WIN32)
TEST(ProcessUtilTest, AnswersAboutAChildProcess) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  SleepingChild child;
  ASSERT_NE(child.pid(), 0u);
  EXPECT_EQ(util->GetProcessExePath(child.pid()), LibraryPath(ChildProgram()));
  EXPECT_EQ(util->GetParentProcessId(child.pid()), util->GetCurrentProcessId());
  EXPECT_TRUE(util->IsProcessRunning(child.pid()));
  EXPECT_GE(util->GetProcessThreadCount(child.pid()), 1);
  // Windows owners are security identifiers: no user id to give.
  EXPECT_EQ(util->GetProcessOwnerUid(child.pid()), -1);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t started = util->GetProcessStartTime(child.pid());
  EXPECT_GE(started, now - 60);
  EXPECT_LE(started, now + 2);
  EXPECT_GT(util->GetProcessResidentKib(child.pid()), 0);
  // Wine counts no handles (GetProcessHandleCount answers 0).
  EXPECT_GE(util->GetProcessHandleCount(child.pid()), kUnderWine ? 0 : 1);

  KillDirectly(child.pid());
  ASSERT_TRUE(WaitUntilGone(child.pid()));
  EXPECT_FALSE(util->IsProcessRunning(child.pid()));
  EXPECT_EQ(util->GetProcessExePath(child.pid()), "");
}
#else
// Waits until the child has replaced the spawned image by /bin/sleep.
std::string ExePathOnceExeced(zvt::IProcessUtil* util, uint32_t pid) {
  std::string path;
  for (int i = 0; i < 500; ++i) {
    path = util->GetProcessExePath(pid);
    if (path.find("sleep") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return path;
}

TEST(ProcessUtilTest, AnswersAboutAChildProcess) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  SleepingChild child;
  ASSERT_NE(child.pid(), 0u);
  const std::string exe = ExePathOnceExeced(util, child.pid());
  char resolved[4096] = {};
  ASSERT_NE(::realpath("/bin/sleep", resolved), nullptr);
  EXPECT_EQ(exe, resolved);

  EXPECT_EQ(util->GetParentProcessId(child.pid()), util->GetCurrentProcessId());
  EXPECT_TRUE(util->IsProcessRunning(child.pid()));
  EXPECT_EQ(util->GetProcessThreadCount(child.pid()), 1);
  EXPECT_EQ(util->GetProcessOwnerUid(child.pid()), static_cast<int64_t>(::getuid()));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t started = util->GetProcessStartTime(child.pid());
  // The boot time is kept in whole seconds and the start in ticks: allow a little on each side.
  EXPECT_GE(started, now - 60);
  EXPECT_LE(started, now + 2);
  // The kernel folds a new process's page counts into its totals lazily: allow it a moment.
  int64_t resident = 0;
  for (int i = 0; i < 200 && resident <= 0; ++i) {
    resident = util->GetProcessResidentKib(child.pid());
    if (resident <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(resident, 0);
  // sleep holds at most its three standard streams (the spawn closes everything else) once it
  // has started: while it starts up it may still hold a locale file open for a moment.
  int32_t handles = util->GetProcessHandleCount(child.pid());
  for (int i = 0; i < 200 && handles > 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handles = util->GetProcessHandleCount(child.pid());
  }
  EXPECT_GE(handles, 0);
  EXPECT_LE(handles, 3);

  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  ASSERT_TRUE(WaitUntilGone(child.pid()));
  EXPECT_FALSE(util->IsProcessRunning(child.pid()));
}
#endif

TEST(ProcessUtilTest, OwnThreadsMemoryAndHandlesFollowWhatTheProcessDoes) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  const uint32_t self = util->GetCurrentProcessId();
#if defined(_WIN32)
  EXPECT_EQ(self, static_cast<uint32_t>(::GetCurrentProcessId()));
  // Windows tells the parent only through the process table the library reads itself; the
  // child case above checks the parent against the process that started it. Under Wine a
  // program started from the host's side has no Windows parent: 0.
  if (!kUnderWine) {
    EXPECT_NE(util->GetParentProcessId(self), 0u);
  }
#else
  EXPECT_EQ(self, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(util->GetParentProcessId(self), static_cast<uint32_t>(::getppid()));
#endif

  const int32_t threads = util->GetProcessThreadCount(self);
  const int32_t handles = util->GetProcessHandleCount(self);
  ASSERT_GT(threads, 0);
#if defined(_WIN32)
  if (kUnderWine) {
    // Wine counts no handles (GetProcessHandleCount answers 0): the count cannot follow.
    EXPECT_EQ(handles, 0);
  } else {
    ASSERT_GE(handles, 3);
    std::vector<HANDLE> opened;
    for (int i = 0; i < 7; ++i) {
      opened.push_back(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(opened.back(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(util->GetProcessHandleCount(self), handles + 7);
    for (HANDLE handle : opened) ::CloseHandle(handle);
    EXPECT_EQ(util->GetProcessHandleCount(self), handles);
  }
#else
  ASSERT_GE(handles, 3);

  std::vector<int> opened;
  for (int i = 0; i < 7; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(util->GetProcessHandleCount(self), handles + 7);
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(util->GetProcessHandleCount(self), handles);
#endif

  std::atomic<bool> release{false};
  std::thread extra([&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(util->GetProcessThreadCount(self), threads + 1);
  release.store(true);
  extra.join();

  // 32 MiB written page by page stay resident while the buffer lives.
  const int64_t before = util->GetProcessResidentKib(self);
  std::vector<char> block(32u << 20);
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
  EXPECT_GE(util->GetProcessResidentKib(self), before + 30 * 1024);
}

TEST(ProcessUtilTest, UnknownProcessesGiveTheFailureAnswers) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  // 0 names no process; 4194304 is above the largest pid Linux hands out.
  for (uint32_t pid : {0u, 4194305u}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(util->GetParentProcessId(pid), 0u);
    EXPECT_FALSE(util->IsProcessRunning(pid));
    EXPECT_EQ(util->GetProcessExePath(pid), "");
    EXPECT_EQ(util->GetProcessThreadCount(pid), -1);
    EXPECT_EQ(util->GetProcessStartTime(pid), -1);
    EXPECT_EQ(util->GetProcessOwnerUid(pid), -1);
    EXPECT_EQ(util->GetProcessResidentKib(pid), -1);
    EXPECT_EQ(util->GetProcessHandleCount(pid), -1);
  }
}

// A process of the copied program, started with the given arguments in `workdir`; killed (if
// still there) when the object goes.
class NamedSleeper {
 public:
  NamedSleeper(const std::string& program, const std::string& workdir,
               const std::vector<std::string>& args) {
    CToolUtil::StartProcess(program, workdir, args, pid_, "");
  }
#if defined(_WIN32)
  ~NamedSleeper() { KillDirectly(pid_); }
#else
  ~NamedSleeper() {
    if (pid_ != 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
#endif
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;
  uint64_t pid() const { return pid_; }

 private:
  uint64_t pid_ = 0;
};

#if defined(_WIN32)
// Copies the child program to a private directory under a name no other process has. Started
// with StayUp() it sleeps until it is killed, whatever arguments follow.
class SleeperProgram {
 public:
  SleeperProgram() {
    name_ = "orvslp_" + std::to_string(::GetCurrentProcessId()) + ".exe";
    path_ = LibraryPath(dir_ / name_);
    std::filesystem::copy_file(ChildProgram(), dir_ / name_);
  }
  SleeperProgram(const SleeperProgram&) = delete;
  SleeperProgram& operator=(const SleeperProgram&) = delete;
  const std::string& dir() const { return dir_.path(); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  std::vector<std::string> StayUp(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"sleep", "60"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

 private:
  orvane_test::TempDir dir_{"orvane_proc"};
  std::string name_, path_;
};
#else
std::string CanonicalPath(const std::string& path) {
  char resolved[4096] = {};
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Copies /bin/sh to a private directory under a name no other process has, beside a FIFO that
// nobody writes to. Started with StayUp() it waits in the FIFO's open until it is killed,
// whatever arguments follow, and starts no process of its own.
class SleeperProgram {
 public:
  SleeperProgram() {
    char pattern[] = "/tmp/orvane_proc_XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = CanonicalPath(pattern);
    name_ = "orvslp_" + std::to_string(::getpid());
    path_ = dir_ + "/" + name_;
    std::ifstream in("/bin/sh", std::ios::binary);
    std::ofstream out(path_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(path_.c_str(), 0755);
    ::mkfifo((dir_ + "/fifo").c_str(), 0600);
  }
  ~SleeperProgram() {
    ::unlink((dir_ + "/fifo").c_str());
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  SleeperProgram(const SleeperProgram&) = delete;
  SleeperProgram& operator=(const SleeperProgram&) = delete;
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  std::vector<std::string> StayUp(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-c", "read line < " + dir_ + "/fifo"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

 private:
  std::string dir_, name_, path_;
};
#endif

// Waits until process `pid` runs `path` (the spawn has replaced its image).
bool WaitForImage(zvt::IProcessUtil* util, uint64_t pid, const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (util->GetProcessImageText(pid, false, false) == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessUtilTest, FindsReadsAndKillsProcessesByTheirExecutableName) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  SleeperProgram program;
  ASSERT_FALSE(program.dir().empty());
  NamedSleeper first(program.path(), program.dir(), program.StayUp({"two words", ";|&$()*'\""}));
  ASSERT_NE(first.pid(), 0u);
  ASSERT_TRUE(WaitForImage(util, first.pid(), program.path()));
  // Start times are counted in clock ticks: the second child starts in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  NamedSleeper second(program.path(), "", program.StayUp());
  ASSERT_TRUE(WaitForImage(util, second.pid(), program.path()));

  // Found by the executable's file name, newest first; the limit keeps the newest.
  EXPECT_EQ(util->FindProcessesByName(program.name(), 10, false),
            (std::vector<uint64_t>{second.pid(), first.pid()}));
  EXPECT_EQ(util->FindProcessesByName(program.name(), 1, false),
            (std::vector<uint64_t>{second.pid()}));
  EXPECT_EQ(util->FindProcessesByName(program.name(), 0, false).size(), 2u);
  // Never by a part of the name or by the command line.
  EXPECT_TRUE(util->FindProcessesByName(program.name().substr(0, 5), 10, false).empty());
  EXPECT_TRUE(util->FindProcessesByName("two words", 10, false).empty());
  EXPECT_TRUE(util->FindProcessesByName("", 10, false).empty());

  // The two texts: the command line, each argument followed by a NUL byte (on Windows read
  // from the other process and split as its C runtime splits it); the images.
  std::string expected_line = program.path() + '\0';
  for (const std::string& arg : program.StayUp({"two words", ";|&$()*'\""})) {
    expected_line += arg + '\0';
  }
  EXPECT_EQ(util->GetProcessCommandLine(first.pid()), expected_line);
#if defined(_WIN32)
  const std::string own_line = util->GetProcessCommandLine(util->GetCurrentProcessId());
  ASSERT_FALSE(own_line.empty());
  EXPECT_EQ(own_line.back(), '\0');
  const std::string own_argv0 = own_line.substr(0, own_line.find('\0'));
  EXPECT_NE(own_argv0.find("util_process_test"), std::string::npos) << own_argv0;
#endif
  // Both children run as this process's user.
  EXPECT_TRUE(util->IsProcessOfCurrentUser(first.pid()));
  EXPECT_TRUE(util->IsProcessOfCurrentUser(util->GetCurrentProcessId()));
  EXPECT_EQ(util->GetProcessImageText(first.pid(), false, false), program.path());
  EXPECT_EQ(util->GetProcessImageText(first.pid(), false, true), program.name());
#if defined(_WIN32)
  const std::string own_image = OwnImagePath();
#else
  const std::string own_image = CanonicalPath("/proc/self/exe");
#endif
  EXPECT_EQ(util->GetProcessImageText(first.pid(), true, false), own_image);
  EXPECT_EQ(util->GetProcessImageText(first.pid(), true, true),
            own_image.substr(own_image.rfind('/') + 1));

  // The other facts of slots 11 to 21.
#if defined(_WIN32)
  // The image file name whole; no working directory of another process, and neither POSIX
  // sessions nor process groups.
  EXPECT_EQ(util->GetProcessName(first.pid()), program.name());
  EXPECT_EQ(util->GetProcessWorkingDir(first.pid()), "");
  EXPECT_EQ(util->GetProcessWorkingDir(util->GetCurrentProcessId()),
            LibraryPath(std::filesystem::current_path().string()));
  EXPECT_EQ(util->GetProcessSessionId(first.pid()), -1);
  EXPECT_EQ(util->GetProcessGroupId(first.pid()), -1);
#else
  EXPECT_EQ(util->GetProcessName(first.pid()), program.name().substr(0, 15));
  EXPECT_EQ(util->GetProcessWorkingDir(first.pid()), program.dir());
  EXPECT_EQ(util->GetProcessSessionId(first.pid()), static_cast<int64_t>(::getsid(0)));
  EXPECT_EQ(util->GetProcessGroupId(first.pid()), static_cast<int64_t>(::getpgrp()));
#endif
  EXPECT_GE(util->GetProcessCpuTimeMs(first.pid()), 0);
  EXPECT_GT(util->GetProcessVirtualKib(first.pid()), 0);
  const std::vector<uint64_t> children = util->GetChildProcessIds(util->GetCurrentProcessId());
  EXPECT_NE(std::find(children.begin(), children.end(), first.pid()), children.end());
  EXPECT_NE(std::find(children.begin(), children.end(), second.pid()), children.end());
  const std::vector<uint64_t> all = util->ListProcessIds();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), first.pid()), all.end());

  // Slot 18 ends one process; the search no longer finds it once it is gone.
  EXPECT_TRUE(util->KillProcess(first.pid()));
  ASSERT_TRUE(WaitUntilGone(first.pid()));
  EXPECT_EQ(util->FindProcessesByName(program.name(), 10, false),
            (std::vector<uint64_t>{second.pid()}));
  EXPECT_TRUE(util->IsProcessRunning(static_cast<uint32_t>(second.pid())));
}

TEST(ProcessUtilTest, TheSearchLeavesTheCallerOutUnlessAskedFor) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  const std::string own_name = util->GetProcessImageText(util->GetCurrentProcessId(), false, true);
  ASSERT_FALSE(own_name.empty());
  const uint64_t self = util->GetCurrentProcessId();
  const std::vector<uint64_t> with_self = util->FindProcessesByName(own_name, 0, true);
  const std::vector<uint64_t> without_self = util->FindProcessesByName(own_name, 0, false);
  EXPECT_NE(std::find(with_self.begin(), with_self.end(), self), with_self.end());
  EXPECT_EQ(std::find(without_self.begin(), without_self.end(), self), without_self.end());
}

TEST(ProcessUtilTest, IdsThatNameNoProcessGiveTheFailureAnswers) {
  zvt::IProcessUtil* util = zvt::GetProcessUtil();
  // 0 would signal the caller's process group, 2^32 + 1 would turn into pid 1 when cut to 32
  // bits, and 2^32 - 1 into -1 (every process) as a signed pid: none may reach a process.
  for (uint64_t pid :
       {uint64_t{0}, uint64_t{4194305}, (uint64_t{1} << 32) + 1, uint64_t{UINT32_MAX}}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(util->KillProcess(pid));
#if defined(_WIN32)
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_INVALID_PARAMETER);
#else
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), ESRCH);
#endif
    EXPECT_EQ(util->GetProcessName(pid), "");
    EXPECT_EQ(util->GetProcessWorkingDir(pid), "");
    EXPECT_EQ(util->GetProcessSessionId(pid), -1);
    EXPECT_EQ(util->GetProcessCpuTimeMs(pid), -1);
    EXPECT_EQ(util->GetProcessVirtualKib(pid), -1);
    EXPECT_EQ(util->GetProcessImageText(pid, false, false), "");
    EXPECT_EQ(util->GetProcessImageText(pid, true, false), "");
    EXPECT_EQ(util->GetProcessGroupId(pid), -1);
    EXPECT_EQ(util->GetProcessCommandLine(pid), "");
    EXPECT_FALSE(util->IsProcessOfCurrentUser(pid));
    EXPECT_TRUE(util->GetChildProcessIds(pid).empty());
  }
}

#if !defined(_WIN32)
TEST(ProcessUtilTest, AnotherUsersProcessIsNotTheCurrentUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's process: nobody's, waiting until it is killed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool switched = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  EXPECT_TRUE(switched);
  EXPECT_FALSE(zvt::GetProcessUtil()->IsProcessOfCurrentUser(static_cast<uint64_t>(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessUtilTest, TheOwnPathStaysThePathAfterTheFileWasReplaced) {
  // A package upgrade replaces the executable of a running program: the kernel then marks its
  // path " (deleted)", but the program's place, where the new file now lies, is the same.
  orvane_test::TempDir dir("self_path");
  const std::string program = CanonicalPath(dir.path()) + "/Orvane";
  std::filesystem::copy_file(UTIL_SELF_PATH_PROGRAM_PATH, program);
  uint64_t pid = 0;
  ASSERT_TRUE(CToolUtil::StartProcess(program, "", {dir / "go", dir / "out"}, pid, ""));
  ASSERT_TRUE(WaitForImage(zvt::GetProcessUtil(), pid, program));
  std::filesystem::copy_file(UTIL_SELF_PATH_PROGRAM_PATH, dir / "new");
  std::filesystem::rename(dir / "new", program);
  // What the kernel now says of the running program.
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
            program + " (deleted)");
  std::ofstream(dir / "go") << "go";
  std::string told;
  for (int waited = 0; waited < 3000 && told.empty(); ++waited) {
    std::ifstream in(dir / "out");
    std::getline(in, told);
    if (told.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(told, program);
}
#endif

// ---- Command files

TEST(CommandFileTest, OnlyARegularFileOfThisUserWithinTheLimitIsRead) {
  orvane_test::TempDir dir("command_file");
  { std::ofstream(dir / "cmd", std::ios::binary) << "-t probe -c x"; }
  std::string out = "left over";
  EXPECT_TRUE(zvt::ReadOwnedCommandFile(dir / "cmd", 13, out));
  EXPECT_EQ(out, "-t probe -c x");
  // One byte over the limit: nothing is read.
  out = "left over";
  EXPECT_FALSE(zvt::ReadOwnedCommandFile(dir / "cmd", 12, out));
  EXPECT_EQ(out, "");
#if defined(_WIN32)
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ERROR_FILENAME_EXCED_RANGE);
#else
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), E2BIG);
  // A link is never followed, a FIFO never waited on, a directory never read.
  ASSERT_EQ(::symlink((dir / "cmd").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(zvt::ReadOwnedCommandFile(dir / name, 1 << 20, out));
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), ELOOP);
  }
  EXPECT_FALSE(zvt::ReadOwnedCommandFile(dir / "missing", 1 << 20, out));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ENOENT);
  if (::geteuid() == 0) {
    // Root reads any file, but one another user owns chooses nothing that root runs.
    ASSERT_EQ(::chown((dir / "cmd").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(zvt::ReadOwnedCommandFile(dir / "cmd", 1 << 20, out));
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), EPERM);
  }
#endif
}

// ---- The open-file limit

#if defined(_WIN32)
// On Windows the limit that counts is the C runtime's table of streams (_setmaxstdio).
TEST(OpenFileLimitTest, RaisesTheRuntimesStreamLimitUpToItsMaximumAndNeverLowersIt) {
  const int original = ::_getmaxstdio();
  ASSERT_GT(original, 20);
  EXPECT_EQ(CToolUtil::RaiseOpenFileLimit(original - 10), original);  // enough: unchanged
  EXPECT_EQ(::_getmaxstdio(), original);
  const int64_t raised = original + 100;
  EXPECT_EQ(CToolUtil::RaiseOpenFileLimit(raised), raised);
  EXPECT_EQ(::_getmaxstdio(), raised);
  // Past the runtime's maximum: as far as it goes, never below what was in force.
  const int64_t capped = CToolUtil::RaiseOpenFileLimit(1000000);
  EXPECT_EQ(capped, ::_getmaxstdio());
  EXPECT_GE(capped, raised);
  EXPECT_LT(capped, 1000000);
  ::_setmaxstdio(original);
}
#else
TEST(OpenFileLimitTest, RaisesTheSoftLimitWithinTheHardLimitAndNeverLowersIt) {
  struct rlimit original {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 300) {
    GTEST_SKIP() << "hard limit of open files below 300";
  }
  struct rlimit low = original;
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(CToolUtil::RaiseOpenFileLimit(100), 200);  // already enough: unchanged
  EXPECT_EQ(CToolUtil::RaiseOpenFileLimit(264), 264);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 264u);
  EXPECT_EQ(now.rlim_max, original.rlim_max);
  if (original.rlim_max != RLIM_INFINITY) {
    // Past the hard limit: bounded by it.
    EXPECT_EQ(CToolUtil::RaiseOpenFileLimit(static_cast<int64_t>(original.rlim_max) + 100),
              static_cast<int64_t>(original.rlim_max));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}
#endif

}  // namespace
