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
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    CToolUtil::NormalizePath(path);
    EXPECT_EQ(path, c.out) << '"' << c.in << '"';
  }
}

TEST(ToolUtilTest, ApplicationPathsNameThisExecutable) {
  const std::string file = CToolUtil::GetApplicationFilePath();
  EXPECT_EQ(CToolUtil::GetPathName(file), "util_tool_test");
  EXPECT_TRUE(zvt::CFileUtil::IsFile(file));
  const std::string dir = CToolUtil::GetApplicationDirPath();
  EXPECT_EQ(dir, CToolUtil::GetFileDirPath(file));
  EXPECT_TRUE(zvt::CDirUtil::IsDir(dir));
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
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

TEST(ToolUtilTest, StartProcessPassesArgumentsVerbatimInWorkdir) {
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
  const Case cases[] = {
      {"missing program", dir / "no_such_program", "", ENOENT},
      {"missing workdir", "/bin/sh", dir / "no_such_dir", ENOENT},
      {"not executable", dir.path(), "", EACCES},
  };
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
