// The check-mode runner: which command files it collects, which lingering processes it ends,
// how it starts one process per command file, and the whole run, against a temporary plugin
// root, a fake process utility and a recording start function. The pauses are recorded, not
// slept.
#include "check_mode.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "orvane/log_service.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"
#include "zvt/process_host.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

using Strings = std::vector<std::string>;

// Serves as the program file of every option set and as argv[0] and parent image in the fake
// table. The clean-up searches by its base name "Orvane".
constexpr char kSelf[] = "/opt/agent/bin/Orvane";
// The fake's own process id. A table entry with this id stands for the runner and is never killed.
constexpr uint64_t kRunnerId = 4242;
// The error number of a command file larger than a command line can be.
#if defined(_WIN32)
constexpr int kTooLargeError = 206;  // ERROR_FILENAME_EXCED_RANGE
#else
// The error number for an argument list that is too long. It is expected in the log for a command
// file over the size limit.
constexpr int kTooLargeError = E2BIG;
#endif

// Builds a command line in the NUL-separated form, with a NUL after every argument, including the
// last: {"a", "b"} gives "a\0b\0".
std::string Argv(const Strings& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + '\0';
  return text;
}

// A process table of our own: ids found by name, their command lines and parents' images,
// and which kills succeed. Every kill attempt is recorded.
class FakeProcessUtil final : public zvt::IProcessUtil {
 public:
  // One row of the fake table. parent_image is what the runner gets when it asks for the parent's
  // full image path. of_other_user marks a process of another user.
  struct Process {
    uint64_t id;
    std::string command_line;  // NUL-separated, argv[0] first
    std::string parent_image;
    bool kill_succeeds;
    bool of_other_user = false;
  };

  explicit FakeProcessUtil(std::vector<Process> processes) : processes_(std::move(processes)) {}

  uint32_t GetCurrentProcessId() override { return static_cast<uint32_t>(kRunnerId); }
  // Ignores the name and the count and returns every id in the table. It records the arguments, so
  // the tests can check how the runner searched.
  std::vector<uint64_t> FindProcessesByName(const std::string& image_name, int max_count,
                                            bool include_self) override {
    searches.push_back({image_name, max_count, include_self});
    std::vector<uint64_t> ids;
    for (const Process& p : processes_) ids.push_back(p.id);
    return ids;
  }
  // Records every attempt, even for an id not in the table. It succeeds only for a known id whose
  // kill_succeeds is set.
  bool KillProcess(uint64_t pid) override {
    kills.push_back(pid);
    const Process* p = Find(pid);
    return p != nullptr && p->kill_succeeds;
  }
  // Answers only the question about the parent's full path. Its own image, or a name only, gives
  // an empty string, so the expectations below depend on the runner asking with of_parent true and
  // name_only false.
  std::string GetProcessImageText(uint64_t pid, bool of_parent, bool name_only) override {
    const Process* p = Find(pid);
    return p != nullptr && of_parent && !name_only ? p->parent_image : std::string();
  }
  std::string GetProcessCommandLine(uint64_t pid) override {
    const Process* p = Find(pid);
    return p != nullptr ? p->command_line : std::string();
  }
  // An unknown id counts as another user's process.
  bool IsProcessOfCurrentUser(uint64_t pid) override {
    const Process* p = Find(pid);
    return p != nullptr && !p->of_other_user;
  }

  // Not used by the runner.
  uint32_t GetParentProcessId(uint32_t) override { return 0; }
  bool IsProcessRunning(uint32_t) override { return false; }
  std::string GetProcessExePath(uint32_t) override { return std::string(); }
  int32_t GetProcessThreadCount(uint32_t) override { return -1; }
  int64_t GetProcessStartTime(uint32_t) override { return -1; }
  int64_t GetProcessOwnerUid(uint32_t) override { return -1; }
  int64_t GetProcessResidentKib(uint32_t) override { return -1; }
  int32_t GetProcessHandleCount(uint32_t) override { return -1; }
  std::string GetProcessName(uint64_t) override { return std::string(); }
  std::string GetProcessWorkingDir(uint64_t) override { return std::string(); }
  int64_t GetProcessSessionId(uint64_t) override { return -1; }
  std::vector<uint64_t> ListProcessIds() override { return {}; }
  std::vector<uint64_t> GetChildProcessIds(uint64_t) override { return {}; }
  int64_t GetProcessCpuTimeMs(uint64_t) override { return -1; }
  int64_t GetProcessVirtualKib(uint64_t) override { return -1; }
  int64_t GetProcessGroupId(uint64_t) override { return -1; }

  // The arguments of one FindProcessesByName call.
  struct Search {
    std::string image_name;
    int max_count;
    bool include_self;
  };
  std::vector<Search> searches;
  std::vector<uint64_t> kills;

 private:
  // A linear search by id. The pointer it returns stays valid because processes_ is never changed
  // after construction.
  const Process* Find(uint64_t pid) const {
    for (const Process& p : processes_) {
      if (p.id == pid) return &p;
    }
    return nullptr;
  }
  std::vector<Process> processes_;
};

// What the runner did, in order: "pause N", "kill ID", "start <args joined by |>", "end".
struct Recorder {
  // Each callback appends here, so the order of pauses, starts and the end can be compared as one
  // list.
  Strings events;
  std::vector<Strings> started_args;
  Strings started_workdirs;
  // Set these between calls to make later starts fail with a given error number.
  bool starts_succeed = true;
  int start_error = 0;

  // The callbacks capture this, so the Recorder must outlive every use of the options it returns.
  CheckModeOptions Options(zvt::IProcessUtil* processes) {
    CheckModeOptions options;
    options.process_util = processes;
    options.program_file = kSelf;
    options.work_dir = "/opt/agent/bin/";
    // Records the pause instead of sleeping, so a whole run costs no time and its pauses can be
    // compared.
    options.sleep = [this](uint32_t ms) { events.push_back("pause " + std::to_string(ms)); };
    options.start_process = [this](const std::string& file, const std::string& workdir,
                                   const Strings& args, uint64_t& id_out,
                                   const std::string& output_file) {
      std::string joined;
      // Joins the arguments with '|': {"-t", "a"} gives "start -t|a".
      for (const std::string& arg : args) joined += (joined.empty() ? "" : "|") + arg;
      events.push_back("start " + joined);
      EXPECT_EQ(file, kSelf);
      // The started processes never hold the runner's output.
      EXPECT_EQ(output_file, zvt::NullDevicePath());
      started_args.push_back(args);
      started_workdirs.push_back(workdir);
      // The first start gets id 1001, the second 1002. A failed start leaves id_out as it was.
      if (starts_succeed) id_out = 1000 + started_args.size();
      return starts_succeed;
    };
    // The runner reads this after a failed start. A value of 2 shows up as "check proc fail: 2".
    options.last_error_code = [this] { return start_error; };
    // Records "end" instead of ending the test process.
    options.terminate = [this] { events.push_back("end"); };
    return options;
  }
};

// ASSERT in a void helper returns only from the helper. The test goes on and reports the failure
// together with the path.
void WriteFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(zvt::CFileUtil::WriteNewFile(path, text, false)) << path;
}

void MakeDir(const std::string& path) { ASSERT_TRUE(zvt::CDirUtil::MakeDirPath(path)) << path; }

class CheckModeTest : public ::testing::Test {
 protected:
  // log_ installs itself when the fixture is built, before SetUp runs.
  void SetUp() override { ASSERT_TRUE(log_.installed()); }

  // Ends in a slash, so collected paths read Root() + "a/cmd".
  std::string Root() const { return dir_ / "plugin/"; }

  // zazo (with a cmd file, never listed), a and b with one, c without.
  void MakePluginRoot() {
    for (const char* name : {"zazo", "a", "b", "c"})
      MakeDir(dir_ / ("plugin/" + std::string(name)));
    WriteFile(dir_ / "plugin/zazo/cmd", "-t zazo -c z\n");
    WriteFile(dir_ / "plugin/a/cmd", "-t detect -c x\n");
    // b's command file has no line end. c holds only a file with another name, so it has no
    // command.
    WriteFile(dir_ / "plugin/b/cmd", "-t probe -c y");
    WriteFile(dir_ / "plugin/c/readme", "no command file here");
  }

  orvane_test::TempDir dir_{"check_mode"};
  orvane_test::ScopedRecordingLog log_;
  // A registry without the common service, given to the collector in the test of empty roots.
  zvt::ServiceRegistry registry_without_common_;
};

// ---- CollectCheckCommands

TEST_F(CheckModeTest, CollectsOneCommandFilePerPluginDirectoryExceptZazo) {
  // zazo has a command file but is never collected, and c has none. The "left over" entries show
  // that both outputs are replaced, not appended to.
  MakePluginRoot();
  CheckModeOptions options;
  options.plugin_root = Root();
  Strings files = {"left over"}, names = {"left over"};
  ASSERT_TRUE(CollectCheckCommands(files, names, options));
  EXPECT_EQ(names, (Strings{"a", "b"}));
  EXPECT_EQ(files, (Strings{Root() + "a/cmd", Root() + "b/cmd"}));
}

TEST_F(CheckModeTest, CollectsNothingWithoutARootOrCommandFiles) {
  MakeDir(dir_ / "empty_root/zazo");
  WriteFile(dir_ / "empty_root/zazo/cmd", "-t zazo");
  MakeDir(dir_ / "empty_root/c");
  WriteFile(dir_ / "a_file", "not a directory");
  // The roots are a missing directory, a root whose only directories are zazo and an empty c, a
  // regular file, and an empty path. Each must return false with both outputs emptied.
  for (const std::string& root :
       {dir_ / "missing/", dir_ / "empty_root/", dir_ / "a_file", std::string()}) {
    SCOPED_TRACE(root);
    CheckModeOptions options;
    options.plugin_root = root;
    options.registry = &registry_without_common_;
    Strings files = {"left over"}, names = {"left over"};
    EXPECT_FALSE(CollectCheckCommands(files, names, options));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(names.empty());
  }
}

// ---- The clean-up of lingering processes

TEST_F(CheckModeTest, CleanUpEndsOnlyProcessesNamingAPluginAsAWholeArgument) {
  const std::string other_parent = "/usr/sbin/agentd";
  struct Case {
    const char* name;
    FakeProcessUtil::Process process;
    Strings plugins;
    std::vector<uint64_t> kills;
    Strings events;  // pauses and kills as recorded, without the kills themselves
  };
  // The rows show which processes are skipped before any pause: the runner, children of a live
  // instance, processes of other users, and children of a replaced binary. A process that is
  // examined costs "pause 10". Each plugin it names costs "pause 100", yet KillProcess is called
  // only once. A plugin counts only as the value of the last -t, whether the value is separate,
  // joined or grouped after -i. argv[0] and substrings never count.
  const Case cases[] = {
      {"the runner itself, whatever it names",
       {kRunnerId, Argv({kSelf, "-t", "a"}), other_parent, true},
       {"a"},
       {},
       {}},
      {"started by a live process of this program",
       {7, Argv({kSelf, "-t", "a"}), kSelf, true},
       {"a"},
       {},
       {}},
      {"names plugin a as a whole argument",
       {7, Argv({kSelf, "-t", "a", "-c", "x"}), other_parent, true},
       {"a", "b"},
       {7},
       {"pause 100", "pause 10"}},
      {"an argument merely contains a",
       {7, Argv({kSelf, "-t", "probe", "-c", "xa", "a b"}), other_parent, true},
       {"a"},
       {},
       {"pause 10"}},
      {"the program path is no argument",
       {7, Argv({"a", "-t", "probe"}), other_parent, true},
       {"a"},
       {},
       {"pause 10"}},
      {"two plugin names give two attempts but one signal",
       {7, Argv({kSelf, "-t", "a", "-c", "b"}), other_parent, true},
       {"a", "b", "c"},
       {7},
       {"pause 100", "pause 100", "pause 10"}},
      {"the joined run mode -ta",
       {7, Argv({kSelf, "-ta", "-c", "x"}), other_parent, true},
       {"a"},
       {7},
       {"pause 100", "pause 10"}},
      {"the run mode grouped after -i",
       {7, Argv({kSelf, "-c", "x", "-ita"}), other_parent, true},
       {"a"},
       {7},
       {"pause 100", "pause 10"}},
      {"a later -t replaces the plugin's",
       {7, Argv({kSelf, "-tab", "-c", "x"}), other_parent, true},
       {"a"},
       {},
       {"pause 10"}},
      {"another user's process, whatever it names",
       {7, Argv({kSelf, "-t", "a"}), other_parent, true, true},
       {"a"},
       {},
       {}},
      {"started by this program before it was replaced on disk",
       {7, Argv({kSelf, "-t", "a"}), std::string(kSelf) + " (deleted)", true},
       {"a"},
       {},
       {}},
      {"a parent path that merely contains the program's",
       {7, Argv({kSelf, "-t", "a"}), std::string(kSelf) + ".old", true},
       {"a"},
       {7},
       {"pause 100", "pause 10"}},
      {"no command line to read", {7, "", other_parent, true}, {"a"}, {}, {"pause 10"}},
  };
  // The log and the fake table are reset for each row, so every row's kills, pauses and searches
  // stand alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    FakeProcessUtil processes({c.process});
    Recorder recorder;
    CleanUpLingeringProcesses(c.plugins, kSelf, recorder.Options(&processes));
    EXPECT_EQ(processes.kills, c.kills);
    EXPECT_EQ(recorder.events, c.events);
    // The clean-up searches exactly once, whatever the number of plugins.
    ASSERT_EQ(processes.searches.size(), 1u);
    EXPECT_EQ(processes.searches[0].image_name, "Orvane");
    // Every process of the program: newer ones must not hide the leftovers.
    EXPECT_EQ(processes.searches[0].max_count, 0);
    EXPECT_FALSE(processes.searches[0].include_self);
    // None of these rows may log, a kill that succeeds included.
    EXPECT_EQ(log_.Lines().size(), 0u);
  }
}

TEST_F(CheckModeTest, FailedKillIsLoggedAndTheCleanUpGoesOn) {
  // The first kill fails and the second succeeds. Both processes cost the same pauses, so a
  // failure does not stop the loop.
  FakeProcessUtil processes({
      {0x100000007ULL, Argv({kSelf, "-t", "a"}), "/sbin/init", false},
      {8, Argv({kSelf, "-t", "b"}), "/sbin/init", true},
  });
  Recorder recorder;
  CleanUpLingeringProcesses({"a", "b"}, kSelf, recorder.Options(&processes));
  EXPECT_EQ(processes.kills, (std::vector<uint64_t>{0x100000007ULL, 8}));
  EXPECT_EQ(recorder.events, (Strings{"pause 100", "pause 10", "pause 100", "pause 10"}));
  // The low 32 bits of the id.
  EXPECT_EQ(log_.Count(orvane::kLogError, "Kill proc fail, pid: 7"), 1);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// ---- Starting one process per command file

TEST_F(CheckModeTest, EachCommandFileStartsOneProcessWithItsArguments) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Strings> started;
  };
  // Only one trailing LF or CRLF is removed, so "\n\n" leaves "detect\n". Splitting is at each
  // single space, so "-t  a " gives empty arguments. An empty file, or one holding only a line
  // end, starts nothing.
  const Case cases[] = {
      {"line feed stripped", "-t detect -c x\n", {{"-t", "detect", "-c", "x"}}},
      {"CRLF stripped", "-t detect -c x\r\n", {{"-t", "detect", "-c", "x"}}},
      {"only one line end stripped", "-t detect\n\n", {{"-t", "detect\n"}}},
      {"no line end", "-t detect", {{"-t", "detect"}}},
      {"split at every single space", "-t  a ", {{"-t", "", "a", ""}}},
      {"shell characters are plain", "-c a;b|c&$(d)*'e\"", {{"-c", "a;b|c&$(d)*'e\""}}},
      {"empty file", "", {}},
      {"a line end alone", "\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "cmd", c.content);
    FakeProcessUtil processes({});
    Recorder recorder;
    StartCheckProcesses({dir_ / "cmd"}, kSelf, "/opt/orvane/bin/", recorder.Options(&processes));
    EXPECT_EQ(recorder.started_args, c.started);
    // Started or not, the file costs its pause.
    EXPECT_EQ(recorder.events.back(), "pause 1000");
    EXPECT_EQ(recorder.events.size(), c.started.size() + 1);
    for (const std::string& workdir : recorder.started_workdirs)
      EXPECT_EQ(workdir, "/opt/orvane/bin/");
  }
}

TEST_F(CheckModeTest, StartsAreLoggedWithTheirOutcome) {
  WriteFile(dir_ / "one", "-t a");
  FakeProcessUtil processes({});
  Recorder recorder;
  StartCheckProcesses({dir_ / "one"}, kSelf, "/opt/orvane/bin/", recorder.Options(&processes));
  EXPECT_EQ(log_.Count(orvane::kLogInfo, "start plugin " + (dir_ / "one") + " check proc success"),
            1);

  orvane_test::RecordingLogService::Clear();
  // The recorder keeps its events across both calls. The second call logs the failed start with
  // error 2 and skips the missing file silently. Each of the two files still pauses.
  recorder.starts_succeed = false;
  recorder.start_error = 2;
  StartCheckProcesses({dir_ / "one", dir_ / "unreadable"}, kSelf, "/opt/orvane/bin/",
                      recorder.Options(&processes));
  EXPECT_EQ(log_.Count(orvane::kLogError, "start plugin " + (dir_ / "one") + " check proc fail: 2"),
            1);
  // The missing file is skipped without a line but with its pause.
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(recorder.events,
            (Strings{"start -t|a", "pause 1000", "start -t|a", "pause 1000", "pause 1000"}));
}

TEST_F(CheckModeTest, CommandFilesThatMustNotStartAreSkippedWithALine) {
  // (content, size limit, level of the line, its text after "start plugin <file> "; empty:
  // no line).
  struct Case {
    const char* name;
    std::string content;
    uint64_t size_limit;
    int32_t level;
    std::string line;
  };
  // The check mode is refused in its separate, joined and grouped forms, with the limit at 0,
  // which refuses nothing. "-t probe -c xyz" is 15 bytes, so a limit of 14 refuses it with
  // kTooLargeError.
  const Case cases[] = {
      {"the check mode", "-t check\n", 0, orvane::kLogWarning,
       "skip plugin %s check proc: it names the check mode"},
      {"the check mode joined", "-tcheck -c x", 0, orvane::kLogWarning,
       "skip plugin %s check proc: it names the check mode"},
      {"the check mode grouped", "-c x -itcheck", 0, orvane::kLogWarning,
       "skip plugin %s check proc: it names the check mode"},
      {"over the size limit", "-t probe -c xyz", 14, orvane::kLogError,
       "start plugin %s check proc fail: " + std::to_string(kTooLargeError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::RecordingLogService::Clear();
    WriteFile(dir_ / "refused", c.content);
    WriteFile(dir_ / "good", "-t probe -c y");
    FakeProcessUtil processes({});
    Recorder recorder;
    CheckModeOptions options = recorder.Options(&processes);
    options.command_size_limit = c.size_limit;
    StartCheckProcesses({dir_ / "refused", dir_ / "good"}, kSelf, "/opt/orvane/bin/", options);
    // The refused file starts nothing but costs its pause; the next file still starts.
    EXPECT_EQ(recorder.events, (Strings{"pause 1000", "start -t|probe|-c|y", "pause 1000"}));
    std::string expected = c.line;
    // The expected line carries the real path of the refused file in place of %s.
    expected.replace(expected.find("%s"), 2, dir_ / "refused");
    EXPECT_EQ(log_.Count(c.level, expected), 1) << expected;
    // Two lines are expected: the refusal and the good file's success line.
    EXPECT_EQ(log_.Lines().size(), 2u);
  }
}

TEST_F(CheckModeTest, ALimitAsLargeAsTheFileStillReadsIt) {
  WriteFile(dir_ / "cmd", "-t probe -c xyz");
  FakeProcessUtil processes({});
  Recorder recorder;
  CheckModeOptions options = recorder.Options(&processes);
  // The limit equals the file's 15 bytes, so the limit is inclusive.
  options.command_size_limit = 15;
  StartCheckProcesses({dir_ / "cmd"}, kSelf, "/opt/orvane/bin/", options);
  EXPECT_EQ(recorder.started_args, (std::vector<Strings>{{"-t", "probe", "-c", "xyz"}}));
}

#if !defined(_WIN32)
TEST_F(CheckModeTest, ALinkOrAnotherUsersFileIsNeverRead) {
  WriteFile(dir_ / "secret", "-t probe -c secret_text");
  std::error_code error;
  // The link points to a readable file of the same user, so only the link itself can cause the
  // ELOOP refusal.
  std::filesystem::create_symlink(dir_ / "secret", dir_ / "link", error);
  ASSERT_FALSE(error) << error.message();
  Strings files = {dir_ / "link"};
  std::vector<int> errors = {ELOOP};
  // Only root can hand a file to uid 65534. Other users test the link alone.
  if (::geteuid() == 0) {
    // Root may hand a file to another user; a file of that user is not read.
    WriteFile(dir_ / "foreign", "-t probe -c foreign_text");
    ASSERT_EQ(::chown((dir_ / "foreign").c_str(), 65534, 65534), 0);
    files.push_back(dir_ / "foreign");
    errors.push_back(EPERM);
  }
  FakeProcessUtil processes({});
  Recorder recorder;
  StartCheckProcesses(files, kSelf, "/opt/orvane/bin/", recorder.Options(&processes));
  EXPECT_TRUE(recorder.started_args.empty());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(log_.Count(orvane::kLogError, "start plugin " + files[i] +
                                                " check proc fail: " + std::to_string(errors[i])),
              1)
        << files[i];
  }
}

// (Windows allows no control bytes in file names.)
TEST_F(CheckModeTest, ControlBytesOfADirectoryNameAreEscapedInTheLog) {
  // The directory name holds a line feed and an escape byte. The expected line shows them as \x0a
  // and \x1b, with the rest of the path unchanged.
  MakeDir(dir_ / "plugin/a\nb\x1b");
  WriteFile(dir_ / "plugin/a\nb\x1b/cmd", "-t probe");
  FakeProcessUtil processes({});
  Recorder recorder;
  StartCheckProcesses({dir_ / "plugin/a\nb\x1b/cmd"}, kSelf, "/opt/orvane/bin/",
                      recorder.Options(&processes));
  EXPECT_EQ(log_.Count(orvane::kLogInfo,
                       "start plugin " + Root() + "a\\x0ab\\x1b/cmd check proc success"),
            1);
  EXPECT_EQ(log_.Lines().size(), 1u);
}
#endif

// ---- The whole run

TEST_F(CheckModeTest, RunCleansUpThenStartsEachFileASecondApartThenEnds) {
  MakePluginRoot();
  // Process 9 names b, so it is killed before any start. a and b then start in that order, each
  // followed by "pause 1000", and the run ends last.
  FakeProcessUtil processes({{9, Argv({kSelf, "-t", "b"}), "/sbin/init", true}});
  Recorder recorder;
  CheckModeOptions options = recorder.Options(&processes);
  options.plugin_root = Root();
  RunCheckMode(options);
  EXPECT_EQ(processes.kills, (std::vector<uint64_t>{9}));
  EXPECT_EQ(recorder.events, (Strings{"pause 100", "pause 10", "start -t|detect|-c|x", "pause 1000",
                                      "start -t|probe|-c|y", "pause 1000", "end"}));
}

TEST_F(CheckModeTest, RunWithoutCommandFilesEndsAtOnce) {
  MakeDir(dir_ / "plugin/c");
  FakeProcessUtil processes({{9, Argv({kSelf, "-t", "c"}), "/sbin/init", true}});
  Recorder recorder;
  CheckModeOptions options = recorder.Options(&processes);
  options.plugin_root = Root();
  RunCheckMode(options);
  // Without a command file there is no search and no pause: process 9, which names c, is never
  // examined, and the run goes straight to "end" without logging.
  EXPECT_TRUE(processes.searches.empty());
  EXPECT_EQ(recorder.events, (Strings{"end"}));
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
