/*
 * Runs minidump_stackwalk in -m mode through posix_spawnp. Its standard output goes to a pipe, and
 * its input and error go to /dev/null. The pipe is read to end of file, then the child is reaped,
 * and any end other than exit status 0 is a failure.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "stack_walk.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it so

namespace orvane {
namespace devupdate {

bool RunStackwalk(const std::string& tool, const std::string& dump, const std::string& symbols_dir,
                  std::string& output, std::string& error) {
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the child except the write end that is duplicated onto its
  // standard output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = "cannot make a pipe for " + tool;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string mode = "-m";
  std::string tool_arg = tool;
  std::string dump_arg = dump;
  std::string symbols_arg = symbols_dir;
  std::vector<char*> argv = {tool_arg.data(), mode.data(), dump_arg.data(), symbols_arg.data(),
                             nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see end of file after the child
  // exits.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    error = "cannot start " + tool;
    return false;
  }
  output.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit, dropping chunks, so the child never blocks on a full pipe.
    if (output.size() < kMaxStackwalkOutputBytes) output.append(chunk, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = tool + " failed on " + dump;
    return false;
  }
  return true;
}

}  // namespace devupdate
}  // namespace orvane
