#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/tool_util.h"

namespace {

using zvt::CToolUtil;

TEST(ToolUtilTest, PathHelpers) {
  struct Case {
    const char* path;
    const char* name;
    const char* dir;
  };
  const Case cases[] = {
      {"a/b/c.txt", "c.txt", "a/b"},
      {"/c.txt", "c.txt", "/"},
      {"c.txt", "c.txt", ""},
      {"/opt/plugin/", "plugin", "/opt/plugin"},
      {"/", "", "/"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CToolUtil::GetPathName(c.path), c.name) << c.path;
    EXPECT_EQ(CToolUtil::GetFileDirPath(c.path), c.dir) << c.path;
  }
}

TEST(ToolUtilTest, NormalizePath) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a/./b/../c/", "/a/c"},
      {"//opt///x//", "/opt/x"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/", "/"},
      {"a/..", "."},
      {"../x", "../x"},
      {"a/../../b", "../b"},
      {"./data", "data"},
      {"/opt/bin/../globalcfg/Orvane", "/opt/globalcfg/Orvane"},
      {"", ""},
#ifdef _WIN32
      // A drive is a root: ".." does not climb above it.
      {"C:/a/../..", "C:/"},
      {"c:/x/./y//", "c:/x/y"},
      {"C:/..", "C:/"},
#endif
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    CToolUtil::NormalizePath(path);
    EXPECT_EQ(path, c.out) << '"' << c.in << '"';
  }
}

TEST(ToolUtilTest, ApplicationPathsNameThisExecutable) {
  const std::string file = CToolUtil::GetApplicationFilePath();
#if defined(_WIN32)
  EXPECT_EQ(CToolUtil::GetPathName(file), "util_tool_test.exe");
#else
  EXPECT_EQ(CToolUtil::GetPathName(file), "util_tool_test");
#endif
  EXPECT_TRUE(zvt::CFileUtil::IsFile(file));
  const std::string dir = CToolUtil::GetApplicationDirPath();
  EXPECT_EQ(dir, CToolUtil::GetFileDirPath(file));
  EXPECT_TRUE(zvt::CDirUtil::IsDir(dir));
  ASSERT_FALSE(dir.empty());
#if defined(_WIN32)
  // A drive path, with the library's '/' separators: "C:/...".
  ASSERT_GE(dir.size(), 3u);
  EXPECT_EQ(dir.substr(1, 2), ":/");
  EXPECT_EQ(dir.find('\\'), std::string::npos);
#else
  EXPECT_EQ(dir[0], '/');
#endif
  EXPECT_NE(dir.back(), '/');
}

// Waits for a file the child writes last; a generous bound only guards against a hang.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (zvt::CFileUtil::IsFile(path)) return true;
    CToolUtil::msleep(10);
  }
  return false;
}

std::string ReadText(const std::string& path) {
  std::string text;
  zvt::CFileUtil::ReadFullFile(path, text, 1 << 20);
  return text;
}

// The child program of the tests, as an absolute path of this system.
std::string ChildProgram() { return std::filesystem::absolute(UTIL_CHILD_PROGRAM_PATH).string(); }

// What the child program's "echo" mode wrote: its current directory and its arguments.
struct Echo {
  std::string cwd;
  std::vector<std::string> args;
};

Echo ParseEcho(const std::string& text) {
  Echo echo;
  for (std::string line : zvt::CStringUtil::stringSplit(text, "\n", false)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output on Windows
    if (line.compare(0, 4, "cwd ") == 0) echo.cwd = line.substr(4);
    if (line.compare(0, 4, "arg ") != 0) continue;
    std::string arg;
    for (size_t i = 4; i + 1 < line.size(); i += 2) {
      arg.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    echo.args.push_back(arg);
  }
  return echo;
}

// Every argument reaches the child as it was given: on Windows the library joins them into one
// command line that the child's runtime splits again, so blanks, quotes and backslashes in
// every position must survive that round trip; nothing is expanded by a shell on either side.
TEST(ToolUtilTest, StartProcessHandsEveryArgumentOverUnchanged) {
  orvane_test::TempDir dir("util_tool");
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "x\n",
      "a\\b",
      "trailing\\",
      "trailing space \\",
      "two trailing \\\\",
      "\\\\server\\share\\",
      "q\"uote",
      "\"",
      "\"\"",
      "\\\"",
      "\\\\\"x",
      "a\\\\\"b c",
      "\"leading and trailing\"",
      "$HOME",
      "%PATH%",
      "*",
      "^&|<>",
      "'q'",
      ";|&$(touch pwned)",
      "",
  };
  std::vector<std::string> child_args = {"echo", dir / "done"};
  child_args.insert(child_args.end(), args.begin(), args.end());
  uint64_t pid = 0;
  ASSERT_TRUE(
      CToolUtil::StartProcess(ChildProgram(), dir.path(), child_args, pid, dir / "output.txt"))
      << CToolUtil::GetLastErrorCode();
  EXPECT_NE(pid, 0u);
  ASSERT_TRUE(WaitForFile(dir / "done"));
  const Echo echo = ParseEcho(ReadText(dir / "output.txt"));
  ASSERT_EQ(echo.args.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(echo.args[i], args[i]) << "argument " << i;
  EXPECT_TRUE(std::filesystem::equivalent(echo.cwd, dir.path())) << echo.cwd;
  EXPECT_FALSE(zvt::CFileUtil::IsExists(dir / "pwned"));
}

TEST(ToolUtilTest, StartProcessPassesArgumentsVerbatimInWorkdir) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs a POSIX shell; StartProcessHandsEveryArgumentOverUnchanged covers "
                  "Windows";
#endif
  orvane_test::TempDir dir("util_tool");
  const std::string output = dir / "output.txt";
  // The script sees its arguments as "$@"; none of them may be split, expanded or run, and an
  // empty one stays an argument.
  const std::vector<std::string> args = {
      "-c",
      "printf '%s|' \"$@\"; echo; pwd -P; echo $$; echo $PPID; : > done",
      "sh",
      "two words",
      "$HOME",
      ";|&",
      "$(touch pwned)",
      "*",
      "'q'",
      "\"dq\"",
      "",
      "x\n",
  };
  uint64_t pid = 0;
  ASSERT_TRUE(CToolUtil::StartProcess("/bin/sh", dir.path(), args, pid, output))
      << CToolUtil::GetLastErrorCode();
  ASSERT_TRUE(WaitForFile(dir / "done"));

  const std::vector<std::string> lines =
      zvt::CStringUtil::stringSplit(ReadText(output), "\n", false);
  ASSERT_GE(lines.size(), 5u);
  // The last argument's own line end splits it.
  EXPECT_EQ(lines[0], "two words|$HOME|;|&|$(touch pwned)|*|'q'|\"dq\"||x");
  EXPECT_EQ(lines[1], "|");
  EXPECT_EQ(lines[2], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(lines[3], std::to_string(pid));
  EXPECT_EQ(lines[4], std::to_string(zvt::GetProcessUtil()->GetCurrentProcessId()));
  EXPECT_FALSE(zvt::CFileUtil::IsExists(dir / "pwned"));
}

TEST(ToolUtilTest, StartProcessFailsWithAReason) {
  orvane_test::TempDir dir("util_tool");
  struct Case {
    const char* name;
    std::string file;
    std::string workdir;
    int error;
  };
#if defined(_WIN32)
  // ERROR_FILE_NOT_FOUND, ERROR_DIRECTORY, ERROR_BAD_EXE_FORMAT; a directory as the program
  // is ERROR_ACCESS_DENIED on Windows, while Wine answers ERROR_INVALID_HANDLE.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread changes the environment
  const bool under_wine = std::getenv("ORVANE_UNDER_WINE") != nullptr;
  ASSERT_TRUE(zvt::CFileUtil::WriteNewFile(dir / "text.exe", "no program", false));
  const Case cases[] = {
      {"missing program", dir / "no_such_program.exe", "", 2},
      {"missing workdir", ChildProgram(), dir / "no_such_dir", 267},
      {"not executable", dir / "text.exe", "", 193},
      {"directory", dir.path(), "", under_wine ? 6 : 5},
  };
#else
  const Case cases[] = {
      {"missing program", dir / "no_such_program", "", ENOENT},
      {"missing workdir", "/bin/sh", dir / "no_such_dir", ENOENT},
      {"not executable", dir.path(), "", EACCES},
  };
#endif
  for (const Case& c : cases) {
    uint64_t pid = 77;
    EXPECT_FALSE(CToolUtil::StartProcess(c.file, c.workdir, {"-c", "exit 0"}, pid, "")) << c.name;
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), c.error) << c.name;
    EXPECT_EQ(pid, 77u) << c.name;
  }
}

TEST(ToolUtilTest, MemoryFiguresAreConsistent) {
  int phys_total = 0, phys_avail = 0, virt_total = 0, virt_avail = 0, page_avail = 0,
      commit_valid = 0;
  ASSERT_TRUE(CToolUtil::IsMemEnough(phys_total, phys_avail, virt_total, virt_avail, page_avail,
                                     commit_valid));
  EXPECT_GT(phys_total, 0);
  EXPECT_GE(phys_avail, 0);
  EXPECT_LE(phys_avail, phys_total);
  EXPECT_GE(page_avail, phys_avail);  // free swap comes on top of available memory
  EXPECT_GT(virt_total, 0);
  EXPECT_LT(virt_avail, virt_total);  // this process occupies some of its address space
}

// --- Terminate: each case runs in a child process of its own. ---

void Say(const char* text) { std::fputs(text, stderr); }

void RunTerminateHandlersNewestFirst() {
  CToolUtil::AddTerminateHandler([] { Say("h1\n"); });
  CToolUtil::AddTerminateHandler([] { Say("h2\n"); });
  CToolUtil::AddTerminateHandler([] { Say("h3\n"); });
  CToolUtil::Terminate();
}

void TerminateFromManyThreads() {
  CToolUtil::AddTerminateHandler([] {
    Say("run\n");
    CToolUtil::msleep(50);  // let the other callers arrive while the handlers run
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { CToolUtil::Terminate(); });
  CToolUtil::Terminate();
}

void TerminateFromInsideAHandler() {
  CToolUtil::AddTerminateHandler([] { Say("a\n"); });
  CToolUtil::AddTerminateHandler([] {
    Say("b\n");
    CToolUtil::Terminate();
  });
  CToolUtil::Terminate();
}

void TerminateFromAtexit() {
  std::atexit([] { CToolUtil::Terminate(); });
  CToolUtil::AddTerminateHandler([] { Say("h\n"); });
  std::exit(3);
}

void TerminateWithFailureCode() {
  CToolUtil::AddTerminateHandler([] { Say("h\n"); });
  CToolUtil::Terminate(7);
}

void NormalExitRunsHandlers() {
  CToolUtil::AddTerminateHandler([] { Say("h\n"); });
  std::exit(3);
}

TEST(ToolUtilDeathTest, Terminate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTerminateHandlersNewestFirst(), testing::ExitedWithCode(0), "^h3\nh2\nh1\n$");
  EXPECT_EXIT(TerminateFromManyThreads(), testing::ExitedWithCode(0), "^run\n$");
  EXPECT_EXIT(TerminateFromInsideAHandler(), testing::ExitedWithCode(0), "^b\na\n$");
  // Terminate ends with status 0 even when reached through exit(3).
  EXPECT_EXIT(TerminateFromAtexit(), testing::ExitedWithCode(0), "^h\n$");
  EXPECT_EXIT(TerminateWithFailureCode(), testing::ExitedWithCode(7), "^h\n$");
  EXPECT_EXIT(NormalExitRunsHandlers(), testing::ExitedWithCode(3), "^h\n$");
}

}  // namespace
