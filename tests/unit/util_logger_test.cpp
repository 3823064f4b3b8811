// The process-wide logger. Tests that need a logger nobody has configured yet run in a child
// process (death-test style); the others point the one logger at their own directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "fixtures/temp_dir.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/process_util.h"
#include "zvt/string_util.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace {

using zvt::CLogMessage;

// The time stamp, for std::regex and for the patterns of death tests.
constexpr char kLinePrefix[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
#if defined(_WIN32)
// GoogleTest's own simple regular expressions on Windows: no brackets and no counts.
constexpr char kDeathLinePrefix[] = R"(\d\d\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d )";
#else
// POSIX extended regular expressions, which GoogleTest uses there, know no \d, so the same time
// stamp as kLinePrefix is spelled with bracket classes.
constexpr char kDeathLinePrefix[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
#endif

// Splits the whole log file into lines; text ending in a newline leaves an empty last piece, which
// is dropped, so "a\nb\n" gives two lines, not three.
std::vector<std::string> ReadLines(const std::string& path) {
  std::string text;
  // The result is not checked: a file that cannot be read is meant to yield no lines, and the
  // tests' line counts then fail.
  zvt::CFileUtil::ReadFullFile(path, text, 1 << 30);
  std::vector<std::string> lines = zvt::CStringUtil::stringSplit(text, "\n", false);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
#if defined(_WIN32)
  // Log lines end with "\r\n" on Windows.
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
#endif
  return lines;
}

// The program's file name with ".log" for its ".exe" (Windows) or appended (POSIX).
std::string ExpectedFileName() {
  std::string name = zvt::CToolUtil::GetPathName(zvt::CToolUtil::GetApplicationFilePath());
  const std::string exe = ".exe";
  // Only a name longer than ".exe" that ends with it is trimmed: "util_logger_test.exe" becomes
  // "util_logger_test.log", while a POSIX name without the ending just gets ".log" appended.
  if (name.size() > exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0) {
    name.resize(name.size() - exe.size());
  }
  return name + ".log";
}

// Points the logger at a fresh directory and puts its settings back afterwards.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    CLogMessage::SetLogAbsolutePath(dir_ / "log");
    // Setting the path must choose the file at once, under the program's own name, before any line
    // is written; every test relies on this.
    ASSERT_EQ(logger()->CurrentLogFile(), dir_ / "log/" + ExpectedFileName());
  }
  // The logger is a process-wide singleton. Its level, pid flag and path are put back here, before
  // dir_ is destroyed, so no later test inherits them or keeps writing into a deleted directory.
  void TearDown() override {
    logger()->SetLogLevel(zvt::ZVT_LOG_INFO);
    logger()->SetEnablePidInfo(false);
    CLogMessage::SetLogAbsolutePath("");
  }
  static CLogMessage* logger() { return CLogMessage::GetInstance(); }
  // Flushes first so that buffered lines have reached the file before it is read.
  std::vector<std::string> Lines() {
    logger()->Flush();
    return ReadLines(logger()->CurrentLogFile());
  }

  orvane_test::TempDir dir_{"util_logger"};
};

// Level numbers map to labels as 2 error, 3 warning and 4 info; level 5 is filtered out at the
// level TearDown restores, so four of the five lines reach the file.
TEST_F(LoggerTest, LineLayout) {
  const std::string tid = std::to_string(zvt::CThreadUtil::GetCurrOsThreadId());
  const std::string pid = std::to_string(zvt::GetProcessUtil()->GetCurrentProcessId());
  // The trailing "" is an argument the format never consumes; it must not disturb the output.
  logger()->log(4, "src/main_worker", 313, "Start %s : %s, %d", "Orvane", "10_10", 7, "");
  // WriteLogMessage takes its text literally: neither "%d" nor "{}" is expanded, and it writes no
  // source position.
  logger()->WriteLogMessage("literal 100%d {}", 3);
  logger()->log(2, nullptr, 0, "no position");
  logger()->SetEnablePidInfo(true);
  logger()->log(5, "src/x", 1, "hidden at the default level");
  logger()->log(2, "src/x", 2, "with pid");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string thread = R"( \[tid )" + tid + R"(\] )";
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(kLinePrefix + std::string(R"(\[info\])") + thread +
                                            "src/main_worker:313 Start Orvane : 10_10, 7")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kLinePrefix + std::string(R"(\[warning\])") +
                                                    thread + R"(literal 100%d \{\})")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(kLinePrefix + std::string(R"(\[error\])") + thread + "no position")))
      << lines[2];
  // Once the pid is enabled, "[pid N]" follows the thread tag and comes before the position.
  EXPECT_TRUE(
      std::regex_match(lines[3], std::regex(kLinePrefix + std::string(R"(\[error\])") + thread +
                                            R"(\[pid )" + pid + R"(\] src/x:2 with pid)")))
      << lines[3];
}

// A line is written when its level is at most the logger's level: with the logger at 4, lines at
// 2, 3 and 4 pass and 5 is dropped; with the logger at 3, a line at 4 is dropped. Both the
// formatting and the literal path must filter alike.
TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    int32_t logger_level;
    int32_t line_level;
    bool written;
  };
  const Case cases[] = {
      {4, 2, true}, {4, 3, true},  {4, 4, true}, {4, 5, false},
      {2, 2, true}, {2, 3, false}, {5, 5, true}, {3, 4, false},
  };
  for (const Case& c : cases) {
    logger()->SetLogLevel(c.logger_level);
    EXPECT_EQ(logger()->GetLogLevel(), c.logger_level);
    const std::string text =
        "case " + std::to_string(c.logger_level) + "/" + std::to_string(c.line_level);
    logger()->log(c.line_level, "f", 1, "%s formatted", text.c_str());
    logger()->WriteLogMessage(text + " literal", c.line_level);
  }
  std::string written;
  // The kept lines are joined back into one text, so each case's marker can be searched anywhere.
  for (const std::string& line : Lines()) written += line + "\n";
  for (const Case& c : cases) {
    const std::string text =
        "case " + std::to_string(c.logger_level) + "/" + std::to_string(c.line_level);
    EXPECT_EQ(written.find(text + " formatted") != std::string::npos, c.written) << text;
    EXPECT_EQ(written.find(text + " literal") != std::string::npos, c.written) << text;
  }
}

// 200000 bytes is far beyond any fixed line buffer; the line must still arrive in one piece with
// its position and brackets intact.
TEST_F(LoggerTest, MessagesOfAnyLengthAreWrittenWhole) {
  const std::string big(200000, 'q');
  logger()->log(4, "f", 9, "<%s>", big.c_str());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("f:9 <" + big + ">"), std::string::npos);
}

// 8 threads each write 2000 lines, 16000 in all, alternating between the formatting and the
// literal path. Each line must match the layout whole, which fails if pieces of two lines were
// mixed, and each (t, n) pair must appear exactly once.
TEST_F(LoggerTest, ManyThreadsLoseAndInterleaveNothing) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLinesEach; ++n) {
        if (n % 2 == 0) {
          // The source line number is t here, so the optional position in the regex below matches
          // "src/thread:0" to "src/thread:7".
          logger()->log(4, "src/thread", t, "t%d n%d %s", t, n, "payload-payload-payload");
        } else {
          logger()->WriteLogMessage(
              "t" + std::to_string(t) + " n" + std::to_string(n) + " payload-payload-payload", 4);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex layout(kLinePrefix + std::string(R"(\[info\] \[tid \d+\] )") +
                          R"((?:src/thread:\d+ )?t(\d+) n(\d+) payload-payload-payload)");
  std::map<std::pair<int, int>, int> seen;
  for (const std::string& line : Lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
    ++seen[{std::stoi(match[1]), std::stoi(match[2])}];
  }
  // With every count at 1, 16000 distinct keys mean no line was lost; a duplicate would show as a
  // count of 2.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (const auto& [key, count] : seen) {
    EXPECT_EQ(count, 1) << "t" << key.first << " n" << key.second;
  }
}

TEST_F(LoggerTest, RotatesBySizeKeepingTheConfiguredFiles) {
  // The small limits are restored right after the path is set and before anything is written, yet
  // 4096-byte files are still expected, so the limits in force when the path is set are the ones
  // that path keeps.
  CLogMessage::SetRotationForTesting(4096, 2);
  CLogMessage::SetLogAbsolutePath(dir_ / "rotated");
  CLogMessage::SetRotationForTesting(size_t{10} * 1024 * 1024, 5);
  // 300 lines of roughly 70 bytes each come to about 21 KB, several times the 4096-byte limit, so
  // the file rotates repeatedly and only two older files may survive.
  for (int i = 0; i < 300; ++i) logger()->log(4, "f", i, "line %d of the rotation test", i);
  logger()->Flush();
  const std::string file = ExpectedFileName();
  // Drops the 4-character ".log" so that the rotation index can go before it, as in "name.1.log".
  const std::string base = dir_ / "rotated/" + file.substr(0, file.size() - 4);
  EXPECT_TRUE(zvt::CFileUtil::IsFile(base + ".log"));
  EXPECT_TRUE(zvt::CFileUtil::IsFile(base + ".1.log"));
  EXPECT_TRUE(zvt::CFileUtil::IsFile(base + ".2.log"));
  EXPECT_FALSE(zvt::CFileUtil::IsExists(base + ".3.log"));
  // The newest line is in the current file; every file stays near the limit.
  EXPECT_NE(ReadLines(base + ".log").back().find("line 299 of"), std::string::npos);
  std::string rotated;
  ASSERT_TRUE(zvt::CFileUtil::ReadFullFile(base + ".1.log", rotated, 1 << 20));
  EXPECT_LE(rotated.size(), 4096u);
}

TEST_F(LoggerTest, AppendsToTheFileOfAnEarlierRun) {
  logger()->WriteLogMessage("first run", 4);
  // An empty path closes the file and leaves no current file; setting the directory again must
  // append to the existing file, not truncate it.
  CLogMessage::SetLogAbsolutePath("");
  EXPECT_EQ(logger()->CurrentLogFile(), "");
  CLogMessage::SetLogAbsolutePath(dir_ / "log");
  logger()->WriteLogMessage("second run", 4);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run"), std::string::npos);
  EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

// A name planted under the log file's name never makes the logger write into another file: a
// symbolic link or a second hard link is refused and the lines go to standard error instead.
TEST_F(LoggerTest, NeverWritesThroughALinkedLogFile) {
  namespace fs = std::filesystem;
  const std::string victim = dir_ / "victim";
  enum Kind { kSymbolicLink, kHardLink };
  for (Kind kind : {kSymbolicLink, kHardLink}) {
#if defined(_WIN32)
    if (kind == kSymbolicLink) continue;  // mingw's std::filesystem cannot make one
#endif
    const std::string dir = dir_ / (kind == kSymbolicLink ? "symbolic" : "hard");
    ASSERT_TRUE(zvt::CDirUtil::MakeDirPath(dir));
    // The target is rewritten before each case, so each case checks that it still holds exactly
    // this text.
    ASSERT_TRUE(zvt::CFileUtil::WriteNewFile(victim, "untouched", false));
    std::error_code error;
    if (kind == kSymbolicLink) {
      fs::create_symlink(victim, dir + "/" + ExpectedFileName(), error);
    } else {
      fs::create_hard_link(victim, dir + "/" + ExpectedFileName(), error);
    }
    // A link that cannot be made is reported as a failure of that case only; the other case still
    // runs.
    if (error) {
      ADD_FAILURE() << "cannot make the link of case " << kind << ": " << error.message();
      continue;
    }
    CLogMessage::SetLogAbsolutePath(dir);
    // Refusing the linked name shows up as having no current file; the line below then goes to
    // standard error.
    EXPECT_EQ(logger()->CurrentLogFile(), "") << kind;
    logger()->WriteLogMessage("must not reach the victim", 2);
    logger()->Flush();
    std::string content;
    ASSERT_TRUE(zvt::CFileUtil::ReadFullFile(victim, content, 1 << 20));
    EXPECT_EQ(content, "untouched") << kind;
    // The planted link is removed afterwards; the error code is not checked.
    fs::remove(dir + "/" + ExpectedFileName(), error);
  }
}

#if !defined(_WIN32)
// The log file's mode is the logger's, not the umask's: 0644, and a file left open to others
// by an earlier run is closed to them when the logger opens it.
TEST_F(LoggerTest, LogFileIsNeverWritableByOthers) {
  // With the umask at 0 nothing masks the mode, so a file left at 0666 would show it; under a
  // usual umask of 022 the result would be 0644 whatever the logger did.
  const mode_t saved = ::umask(0);
  CLogMessage::SetLogAbsolutePath(dir_ / "fresh");
  logger()->WriteLogMessage("a line", 4);
  ASSERT_TRUE(zvt::CDirUtil::MakeDirPath(dir_ / "earlier"));
  const std::string earlier = dir_ / "earlier/" + ExpectedFileName();
  ASSERT_TRUE(zvt::CFileUtil::WriteNewFile(earlier, "old line\n", false));
  // Simulates an earlier run that left the file writable by others; the logger must take that
  // write permission away when it opens the file.
  ASSERT_EQ(::chmod(earlier.c_str(), 0666), 0);
  CLogMessage::SetLogAbsolutePath(dir_ / "earlier");
  logger()->WriteLogMessage("a line", 4);
  ::umask(saved);
  for (const std::string& dir : {dir_ / "fresh", dir_ / "earlier"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir + "/" + ExpectedFileName()).c_str(), &info), 0) << dir;
    // The 07777 mask keeps the permission and special bits and drops the file-type bits that
    // st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0644u) << dir;
  }
}
#endif

// --- Where lines go when there is no usable file: a child process per case. ---

void LogBeforeAnyPath() {
  // Runs in a fresh child where nothing has set a path yet, so this first line must fall back to
  // standard error; exiting with 0 is what EXPECT_EXIT checks.
  CLogMessage::GetInstance()->WriteLogMessage("Init Fail.", 2);
  std::exit(0);
}

void LogWithEmptyPath() {
  CLogMessage::SetLogAbsolutePath("");
  CLogMessage::GetInstance()->log(4, "src/x", 5, "to %s", "stderr", "");
  // Exits with 1 if the empty path had still chosen a file, which fails the expected code of 0.
  std::exit(CLogMessage::GetInstance()->CurrentLogFile().empty() ? 0 : 1);
}

void LogWithDirectoryBlockedByAFile() {
  {
    // The inner scope destroys the temporary directory before std::exit, which would skip the
    // destructors of local objects.
    orvane_test::TempDir dir("util_logger_child");
    zvt::CFileUtil::WriteNewFile(dir / "file", "x", false);
    // A regular file sits where a directory component must go, so the log directory cannot be
    // created.
    CLogMessage::SetLogAbsolutePath(dir / "file/log");
    CLogMessage::GetInstance()->WriteLogMessage("still logged", 3);
  }
  std::exit(CLogMessage::GetInstance()->CurrentLogFile().empty() ? 0 : 1);
}

void LogWithFileNameTakenByADirectory() {
  {
    orvane_test::TempDir dir("util_logger_child");
    // A directory taking the log file's own name makes opening that file fail.
    zvt::CDirUtil::MakeDirPath(dir / ExpectedFileName());
    CLogMessage::SetLogAbsolutePath(dir.path());
    CLogMessage::GetInstance()->WriteLogMessage("still logged", 3);
  }
  std::exit(CLogMessage::GetInstance()->CurrentLogFile().empty() ? 0 : 1);
}

#if !defined(_WIN32)
void LogWithFileNameTakenByALink() {
  {
    orvane_test::TempDir dir("util_logger_child");
    zvt::CFileUtil::WriteNewFile(dir / "victim", "x", false);
    std::error_code error;
    std::filesystem::create_symlink(dir / "victim", dir / ExpectedFileName(), error);
    // Exit code 2 marks a link that could not be made, and fails the expectation of 0 instead of
    // passing silently.
    if (error) std::exit(2);
    CLogMessage::SetLogAbsolutePath(dir.path());
    CLogMessage::GetInstance()->WriteLogMessage("still logged", 3);
  }
  std::exit(CLogMessage::GetInstance()->CurrentLogFile().empty() ? 0 : 1);
}
#endif

TEST(LoggerDeathTest, FallsBackToStandardError) {
  // In the threadsafe style the child runs the test program again from its start, so the
  // process-wide logger in the child is unconfigured.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string prefix = std::string("^") + kDeathLinePrefix;
#if defined(_WIN32)
  // Standard error is in text mode there: its line ends arrive as "\r\n".
  const std::string number = R"(\d+)";
  // \s+ also takes the "\r" that text mode puts before each "\n".
  const std::string line_end = R"(\s+)";
#else
  const std::string number = "[0-9]+";
  const std::string line_end = "\n";
#endif
  EXPECT_EXIT(LogBeforeAnyPath(), testing::ExitedWithCode(0),
              prefix + R"(\[error\] \[tid )" + number + R"(\] Init Fail\.)");
  EXPECT_EXIT(LogWithEmptyPath(), testing::ExitedWithCode(0), R"(\[info\].* src/x:5 to stderr)");
  // The warning ends with a line of its own, and the fallback line with the message comes after
  // it.
  EXPECT_EXIT(
      LogWithDirectoryBlockedByAFile(), testing::ExitedWithCode(0),
      "cannot create log directory '.*/file/log'.*standard error" + line_end + ".*still logged");
  EXPECT_EXIT(LogWithFileNameTakenByADirectory(), testing::ExitedWithCode(0),
              "cannot open log file '.*'.*standard error" + line_end + ".*still logged");
#if !defined(_WIN32)
  // mingw's std::filesystem cannot make symbolic links; the Windows side is the hard-link case
  // of NeverWritesThroughALinkedLogFile.
  EXPECT_EXIT(LogWithFileNameTakenByALink(), testing::ExitedWithCode(0),
              "cannot open log file '(.*)': .* is a symbolic link; logging to standard error" +
                  line_end + ".*still logged");
#endif
}

}  // namespace
