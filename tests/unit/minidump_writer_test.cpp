// Minidumps for a fatal signal: a forked child crashes in a known function under its own
// SIGSEGV handler, which writes a dump through zvt::WriteMinidumpFromSignal; the dump is then
// read with the crash tooling of the Breakpad package (dump_syms, minidump_stackwalk,
// minidump_dump), as an operator reading our dumps would.
#include "zvt/minidump_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/file_helpers.h"

extern char** environ;

// Outside any namespace and never inlined, so frame 0 of the dump carries this exact name.
__attribute__((noinline)) void orvane_test_fault_here(volatile int* address) { *address = 42; }

namespace {

#ifndef ORVANE_MINIDUMP_TOOLS_DIR
#error "ORVANE_MINIDUMP_TOOLS_DIR must name the directory of dump_syms and minidump_stackwalk"
#endif
constexpr char kToolsDir[] = ORVANE_MINIDUMP_TOOLS_DIR;

// Not null (the undefined-behaviour checker would stop at a null store before the fault) and
// never mapped: the first page is reserved on Linux.
constexpr uintptr_t kFaultAddress = 0x10;
int* volatile g_fault_address = reinterpret_cast<int*>(kFaultAddress);

// What the forked child's handler reports back through g_report_fd: the path of the dump, a
// newline, then '1' or '0' for whether a second dump was (wrongly) written.
int g_report_fd = -1;
constexpr int kHandlerDone = 77;

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

void OnSegv(int sig, siginfo_t* info, void* ucontext) {
  char path[512];
  if (zvt::WriteMinidumpFromSignal(sig, info, ucontext, path, sizeof(path))) {
    WriteAll(g_report_fd, path, std::strlen(path));
  }
  WriteAll(g_report_fd, "\n", 1);
  char second_path[512];
  const bool second =
      zvt::WriteMinidumpFromSignal(sig, info, ucontext, second_path, sizeof(second_path));
  WriteAll(g_report_fd, second ? "1" : "0", 1);
  ::_exit(kHandlerDone);
}

// The forked child: a second thread parked in a read, our handler on an alternate stack, then
// the fault.
[[noreturn]] void CrashingChild(const std::string& dump_dir, int report_fd) {
  g_report_fd = report_fd;
  if (!zvt::InstallMinidumpWriter(dump_dir)) ::_exit(2);
  // Installed once: a second writer (here with another directory) is refused.
  if (zvt::InstallMinidumpWriter(dump_dir + "/other")) ::_exit(7);
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof(alternate_stack);
  if (::sigaltstack(&stack, nullptr) != 0) ::_exit(3);
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) ::_exit(4);
  int park[2];
  if (::pipe(park) != 0) ::_exit(5);
  std::thread([fd = park[0]] {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0) {
    }
  }).detach();
  orvane_test_fault_here(g_fault_address);
  ::_exit(6);
}

// The variables through which CrashChild hands a re-executed child its task, and the one
// that carries the secret whose absence from the dump is checked.
constexpr char kChildDirVariable[] = "ORVANE_TEST_DUMP_CHILD_DIR";
constexpr char kChildFdVariable[] = "ORVANE_TEST_DUMP_CHILD_FD";
constexpr char kSecretVariable[] = "ORVANE_TEST_SECRET";
constexpr char kLateSecretVariable[] = "ORVANE_TEST_LATE_SECRET";

// A child started by execve with those variables crashes before main, its environment being
// the one the kernel laid out for it. It adds one more variable with putenv, whose text stays
// where the caller keeps it (here on this stack, which the dump holds; not in the original
// block): the secret reversed.
[[maybe_unused]] const bool g_ran_as_crashing_child = [] {
  const char* dir = std::getenv(kChildDirVariable);   // NOLINT(concurrency-mt-unsafe)
  const char* fd = std::getenv(kChildFdVariable);     // NOLINT(concurrency-mt-unsafe)
  const char* secret = std::getenv(kSecretVariable);  // NOLINT(concurrency-mt-unsafe)
  if (dir == nullptr || fd == nullptr || secret == nullptr) return false;
  char late[128] = {};
  const size_t name = std::strlen(kLateSecretVariable);
  const size_t length = std::strlen(secret);
  if (name + 1 + length >= sizeof(late)) ::_exit(8);
  std::memcpy(late, kLateSecretVariable, name);
  late[name] = '=';
  for (size_t i = 0; i < length; ++i) late[name + 1 + i] = secret[length - 1 - i];
  ::putenv(late);  // NOLINT(concurrency-mt-unsafe)
  CrashingChild(dir, std::atoi(fd));
}();

struct ToolResult {
  int exit_code = -1;
  std::string out;
};

// Runs a program (no shell) and collects its standard output. The tools log at length on
// standard error; that goes to `error_file` when given (shown on failures), else nowhere.
ToolResult RunTool(const std::vector<std::string>& args, const std::string& error_file = "") {
  ToolResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     error_file.empty() ? "/dev/null" : error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
    result.out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (rc != 0) return result;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

std::string Tool(const char* name) { return std::string(kToolsDir) + "/" + name; }

std::string SelfPath() {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

using orvane_test::ReadFile;

// The value of the first line "<field> = <value>" at or after `from` in minidump_dump's
// output, without the quotes it puts around strings; empty when there is none.
std::string DumpField(const std::string& text, size_t from, const std::string& field) {
  size_t at = text.find(field + " ", from);
  while (at != std::string::npos && at > 0 && text[at - 1] != ' ') {
    at = text.find(field + " ", at + 1);
  }
  if (at == std::string::npos) return {};
  const size_t equals = text.find("= ", at);
  const size_t end = text.find('\n', at);
  if (equals == std::string::npos || equals > end) return {};
  std::string value = text.substr(equals + 2, end - equals - 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MinidumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvane-minidump-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_dir_ = pattern;
  }
  void TearDown() override {
    if (!temp_dir_.empty()) RunTool({"/bin/rm", "-rf", temp_dir_});
  }

  // Forks the crashing child with dumps going to `dump_dir`; returns the dump path it reported
  // (empty when none) and whether it reported a second dump.
  // With a `secret`, the child is this program started afresh with an environment of its
  // own that holds the secret (see g_ran_as_crashing_child).
  void CrashChild(const std::string& dump_dir, std::string* dump_path, bool* second_dump,
                  const std::string& secret = "") {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string self = SelfPath();
    const std::string dir_entry = std::string(kChildDirVariable) + "=" + dump_dir;
    const std::string fd_entry = std::string(kChildFdVariable) + "=" + std::to_string(fds[1]);
    const std::string secret_entry = std::string(kSecretVariable) + "=" + secret;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (secret.empty()) CrashingChild(dump_dir, fds[1]);
      char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
      char* env[] = {const_cast<char*>(dir_entry.c_str()), const_cast<char*>(fd_entry.c_str()),
                     const_cast<char*>(secret_entry.c_str()), nullptr};
      ::execve(self.c_str(), argv, env);
      ::_exit(9);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[1024];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
      report.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    // 2-9: the step of CrashingChild (or of the re-executed start) that failed.
    ASSERT_EQ(WEXITSTATUS(status), kHandlerDone) << "child failed before the fault";
    const size_t newline = report.find('\n');
    ASSERT_NE(newline, std::string::npos) << "handler report: " << report;
    *dump_path = report.substr(0, newline);
    *second_dump = report.substr(newline + 1) != "0";
  }

  std::string temp_dir_;
};

TEST_F(MinidumpWriterTest, NothingWrittenWithoutInstalledWriter) {
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  ucontext_t context{};
  char path[64] = "untouched";
  EXPECT_FALSE(zvt::WriteMinidumpFromSignal(SIGSEGV, &info, &context, path, sizeof(path)));
  EXPECT_STREQ(path, "");
  EXPECT_FALSE(zvt::InstallMinidumpWriter(""));
  EXPECT_FALSE(zvt::InstallMinidumpWriter(std::string(5000, 'd')));
}

TEST_F(MinidumpWriterTest, CrashDumpReadsBackWithCrashTooling) {
  // Two levels that do not exist yet: the writer creates them at dump time.
  const std::string dump_dir = temp_dir_ + "/dumps/nested";
  std::string dump_path;
  bool second_dump = true;
  ASSERT_NO_FATAL_FAILURE(CrashChild(dump_dir, &dump_path, &second_dump));
  ASSERT_FALSE(dump_path.empty()) << "no dump written";
  EXPECT_EQ(dump_path.rfind(dump_dir + "/", 0), 0U) << dump_path;
  EXPECT_EQ(dump_path.substr(dump_path.size() - 4), ".dmp");
  EXPECT_FALSE(second_dump) << "a second dump was written over the first";
  struct stat dump_stat {};
  ASSERT_EQ(::stat(dump_path.c_str(), &dump_stat), 0) << dump_path;
  EXPECT_GT(dump_stat.st_size, 0);
  std::fprintf(stderr, "dump %s: %lld bytes\n", dump_path.c_str(),
               static_cast<long long>(dump_stat.st_size));

  // Symbols of this program, laid out as minidump_stackwalk looks them up:
  // <store>/<module>/<id>/<module>.sym, from the first line "MODULE Linux x86_64 <id> <name>".
  const std::string errors = temp_dir_ + "/tool.stderr";
  const std::string self = SelfPath();
  const ToolResult symbols = RunTool({Tool("dump_syms"), self}, errors);
  ASSERT_EQ(symbols.exit_code, 0) << ReadFile(errors);
  std::istringstream header(symbols.out.substr(0, symbols.out.find('\n')));
  std::string keyword, os, arch, id, module;
  header >> keyword >> os >> arch >> id >> module;
  ASSERT_EQ(keyword, "MODULE");
  ASSERT_EQ(os, "Linux");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(module, "minidump_writer_test");
  const std::string store = temp_dir_ + "/symbols";
  const std::string module_dir = store + "/" + module + "/" + id;
  ASSERT_EQ(RunTool({"/bin/mkdir", "-p", module_dir}).exit_code, 0);
  std::ofstream(module_dir + "/" + module + ".sym") << symbols.out;

  const ToolResult walk = RunTool({Tool("minidump_stackwalk"), dump_path, store}, errors);
  ASSERT_EQ(walk.exit_code, 0) << ReadFile(errors);
  const std::vector<std::string> lines = Lines(walk.out);
  std::string crash_reason, crash_address, frame0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Crash reason:", 0) == 0) crash_reason = lines[i];
    if (lines[i].rfind("Crash address:", 0) == 0) crash_address = lines[i];
    if (lines[i].rfind("Thread ", 0) == 0 && lines[i].find("(crashed)") != std::string::npos &&
        i + 1 < lines.size()) {
      frame0 = lines[i + 1];
    }
  }
  EXPECT_NE(crash_reason.find("SIGSEGV"), std::string::npos) << walk.out;
  EXPECT_NE(crash_address.find("0x10"), std::string::npos) << walk.out;
  // Symbolised from our symbol file: name, source file and line.
  EXPECT_EQ(frame0.rfind(" 0  minidump_writer_test!orvane_test_fault_here(", 0), 0U)
      << "frame 0: " << frame0 << "\n"
      << walk.out;
  EXPECT_NE(frame0.find("[minidump_writer_test.cpp : "), std::string::npos) << frame0;

  // The raw streams. minidump_dump ends with status 1 because a Linux dump has no misc-info
  // or memory-info stream; its output is what counts.
  const std::string raw = RunTool({Tool("minidump_dump"), dump_path}, errors).out;
  ASSERT_FALSE(raw.empty()) << ReadFile(errors);
  // Every thread: the crashing one and the parked one.
  const size_t threads = raw.find("MinidumpThreadList");
  ASSERT_NE(threads, std::string::npos) << raw;
  EXPECT_GE(std::atoi(DumpField(raw, threads, "thread_count").c_str()), 2) << raw;
  // This program among the modules, with the build id that dump_syms read from the file.
  ASSERT_NE(raw.find("MinidumpModuleList"), std::string::npos) << raw;
  size_t self_module = raw.find("(code_file)");
  while (self_module != std::string::npos && DumpField(raw, self_module, "(code_file)") != self) {
    self_module = raw.find("(code_file)", self_module + 1);
  }
  ASSERT_NE(self_module, std::string::npos) << raw;
  EXPECT_EQ(DumpField(raw, self_module, "(code_identifier)").size(), 40U) << raw;
  EXPECT_EQ(DumpField(raw, self_module, "(debug_identifier)"), id) << raw;
  // The exception: SIGSEGV at the address we wrote to.
  const size_t exception = raw.find("MDException");
  ASSERT_NE(exception, std::string::npos) << raw;
  EXPECT_EQ(DumpField(raw, exception, "exception_record.exception_code"), "0xb") << raw;
  EXPECT_EQ(DumpField(raw, exception, "exception_record.exception_address"), "0x10") << raw;
  // The Linux maps, with this program's code mapping.
  const size_t maps = raw.find("Stream MD_LINUX_MAPS:");
  ASSERT_NE(maps, std::string::npos) << raw;
  const std::string maps_text = raw.substr(maps, raw.find("\n\n", maps) - maps);
  bool code_mapped = false;
  for (const std::string& line : Lines(maps_text)) {
    code_mapped |= line.find(" r-xp ") != std::string::npos && line.size() >= self.size() &&
                   line.compare(line.size() - self.size(), self.size(), self) == 0;
  }
  EXPECT_TRUE(code_mapped) << maps_text;
}

// The environment stays out of the dump: neither Breakpad's copy of /proc/self/environ nor
// the environment strings in the dumped stacks (the original block sits at the top of the main
// thread's stack) nor a variable set later; the dump still reads back.
TEST_F(MinidumpWriterTest, DumpLeavesTheEnvironmentOut) {
  // Made at run time, so that the text is nowhere in this program's image.
  const std::string secret = "orvanemarker" + std::to_string(::getpid() * 7919L + 12345);
  const std::string reversed(secret.rbegin(), secret.rend());
  std::string dump_path;
  bool second_dump = true;
  ASSERT_NO_FATAL_FAILURE(CrashChild(temp_dir_ + "/dumps", &dump_path, &second_dump, secret));
  ASSERT_FALSE(dump_path.empty()) << "no dump written";

  std::ifstream in(dump_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000U);
  EXPECT_EQ(bytes.find(secret), std::string::npos) << "the environment's secret is in the dump";
  EXPECT_EQ(bytes.find(reversed), std::string::npos) << "the later variable is in the dump";
  EXPECT_EQ(bytes.find(kSecretVariable), std::string::npos) << "a variable's name is in the dump";

  const std::string errors = temp_dir_ + "/tool.stderr";
  const std::string raw = RunTool({Tool("minidump_dump"), dump_path}, errors).out;
  ASSERT_NE(raw.find("MinidumpThreadList"), std::string::npos) << ReadFile(errors);
  EXPECT_EQ(raw.find("MD_LINUX_ENVIRON"), std::string::npos) << raw;
  ASSERT_NE(raw.find("Stream MD_LINUX_MAPS:"), std::string::npos) << raw;
  const ToolResult walk = RunTool({Tool("minidump_stackwalk"), dump_path}, errors);
  ASSERT_EQ(walk.exit_code, 0) << ReadFile(errors);
  EXPECT_NE(walk.out.find("SIGSEGV"), std::string::npos) << walk.out;
}

}  // namespace
