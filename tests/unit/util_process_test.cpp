// Processes around the host: the termination signals and the children StartProcess starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvt/process_host.h"
#include "zvt/tool_util.h"

extern char** environ;

namespace {

using zvt::CToolUtil;

// The thread sanitizer's runtime holds back asynchronous signals until the receiving thread
// reaches one of its own safe points; a child forked without exec that signals itself and
// exits at once never reaches one, so under it the forked child's default action cannot be
// observed. Everything else runs the same.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedChildSignalObservable = false;
#else
constexpr bool kForkedChildSignalObservable = true;
#endif

void Say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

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

// The state letter of a process in /proc/<pid>/stat, or '\0' when there is no such process.
char ProcessState(uint64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

// Polls (without reaping anything itself) until `pid` is no longer a process; generous limit.
bool WaitUntilGone(uint64_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProcessState(pid) == '\0') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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

}  // namespace
