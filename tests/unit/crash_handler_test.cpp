// The crash path's pieces that run before and after the fault: backtrace lines (also of
// another thread), the exception-code table, the crash record handed to the reporter, the
// crash text and the dump's name, and the start of the reporter process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "backtrace_format.h"
#include "crash_record.h"
#include "crash_reporter.h"
#include "stack_backtrace.h"
#include "zvt/fatal_signals.h"
#include "zvt/stack_walk.h"
#include "zvt/thread_util.h"

namespace {

using orvane::kMaxBacktraceChars;
using orvane::kMaxBacktraceFrames;

// The module name of this program as the crash path records it.
#if defined(_WIN32)
const std::string kSelf = "crash_handler_test.exe";
#else
const std::string kSelf = "crash_handler_test";
#endif

const std::regex kLine(R"( Module:[^\[]*\[.*\] at \[0x[0-9A-F]{8,16}\] base \[0x[0-9A-F]{8,16}\])");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

extern "C" __attribute__((noinline)) int crash_test_recurse(int depth, std::string* out) {
  if (depth == 0) {
    orvane::GetStackBacktrace(*out, nullptr, 0);
    return 1;
  }
  volatile int keep = depth;
  return crash_test_recurse(depth - 1, out) + keep;
}

TEST(BacktraceTest, DeepStackGivesNineWellFormedLinesInnermostFirst) {
  std::string text;
  crash_test_recurse(20, &text);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), kMaxBacktraceFrames) << text;
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_NE(lines[0].find("crash_test_recurse"), std::string::npos) << text;
  EXPECT_NE(lines[0].find("Module:" + kSelf + "["), std::string::npos) << text;
  // The module is remembered under its load address.
  bool seen = false;
  for (const auto& entry : orvane::ModuleNameTableSnapshot()) {
    seen = seen || (entry.second == kSelf && entry.first != 0);
  }
  EXPECT_TRUE(seen);
}

TEST(BacktraceTest, LineFormatKeepsAllAddressDigitsAndEmptyParts) {
  struct Case {
    const char* module;
    const char* symbol;
    uint64_t pc;
    uint64_t base;
    const char* line;
  };
  const Case cases[] = {
      {"libc.so.6", "abort", 0x7F3A12345678, 0x7F3A12300000,
       " Module:libc.so.6[abort] at [0x7F3A12345678] base [0x7F3A12300000]\n"},
      {"", "", 0x1234, 0,  // no module, no symbol: the brackets follow each other
       " Module:[] at [0x00001234] base [0x00000000]\n"},
      {"a.so", "f", 0xFFFFFFFFFFFFFFFF, 0xABCDEF,
       " Module:a.so[f] at [0xFFFFFFFFFFFFFFFF] base [0x00ABCDEF]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvane::FormatBacktraceLine(c.module, c.symbol, c.pc, c.base), c.line);
  }
}

TEST(BacktraceTest, TextIsCutAtItsBuffer) {
  char buf[kMaxBacktraceChars + 1] = {};
  size_t len = 0;
  const std::string long_symbol(3000, 'x');
  for (int i = 0; i < 3; ++i) {
    len = orvane::AppendBacktraceLine(buf, sizeof(buf), len, "m.so", long_symbol.c_str(), 1, 2);
  }
  EXPECT_EQ(len, kMaxBacktraceChars);
  EXPECT_EQ(std::strlen(buf), kMaxBacktraceChars);
}

extern "C" __attribute__((noinline)) int crash_test_named_function(int x) { return x * 3 + 1; }

namespace probe_ns {
__attribute__((noinline)) int Helper(int x) { return x + crash_test_named_function(x); }
}  // namespace probe_ns

// What the reporter does with the crashed process's frames: names from the modules' files.
TEST(BacktraceTest, ReporterNamesFramesFromTheModuleFiles) {
  const auto pc_c = reinterpret_cast<uint64_t>(&crash_test_named_function) + 1;
  const auto pc_cpp = reinterpret_cast<uint64_t>(&probe_ns::Helper) + 1;
  zvt::ModuleInfo module;
  ASSERT_TRUE(zvt::FindModule(pc_c, module));
  EXPECT_EQ(std::string(module.name), kSelf);
#if !defined(_WIN32)
  EXPECT_EQ(module.path[0], '/');
#endif
  auto frame = [&](uint64_t pc) {
    std::ostringstream text;
    text << std::hex << pc << ' ' << module.base << ' ' << module.path;
    return text.str();
  };
  const std::string text =
      orvane::BuildBacktrace({frame(pc_c), frame(pc_cpp), "12 0 ", "not a frame", frame(pc_c)});
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 4U) << text;
  EXPECT_NE(lines[0].find("Module:" + kSelf + "[crash_test_named_function] at"), std::string::npos)
      << text;
  // A function local to its file is named too: the full symbol table is read.
  EXPECT_NE(lines[1].find("::probe_ns::Helper(int)]"), std::string::npos) << text;
  EXPECT_EQ(lines[2], " Module:[] at [0x00000012] base [0x00000000]");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  // A module file that cannot be read leaves the name empty, the rest of the line stays.
  zvt::ModuleInfo missing;
  std::snprintf(missing.path, sizeof(missing.path), "/nonexistent/lib.so");
  EXPECT_EQ(orvane::SymbolAt(missing, 0x1000, true), "");
}

// A thread parked in a function of its own until told to go.
struct ParkedThread {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int64_t> tid{0};
  std::thread thread;

  ParkedThread() : thread([this] { Park(); }) {
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
    }
    cv.notify_all();
    thread.join();
  }
  __attribute__((noinline)) void Park();
};

extern "C" __attribute__((noinline)) void crash_test_parked_here(ParkedThread* self) {
  std::unique_lock<std::mutex> lock(self->mutex);
  self->tid.store(zvt::CThreadUtil::GetCurrOsThreadId());
  self->cv.wait(lock, [self] { return self->go; });
}

void ParkedThread::Park() { crash_test_parked_here(this); }

TEST(ThreadStackTest, AnotherThreadsStackNamesTheFunctionItWaitsIn) {
  ParkedThread parked;
  std::string text;
  // The thread may still be on its way into the wait: its stack shows the function anyway.
  ASSERT_TRUE(orvane::GetThreadStack(static_cast<uint64_t>(parked.tid.load()), text, 5000));
  EXPECT_NE(text.find("[crash_test_parked_here]"), std::string::npos) << text;
  for (const std::string& line : Lines(text)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

TEST(ThreadStackTest, UnknownOrZeroThreadGivesNothing) {
  std::string text = "left over";
  EXPECT_FALSE(orvane::GetThreadStack(0, text));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(orvane::GetThreadStack(0x7FFFFFF0, text, 200));
  EXPECT_TRUE(text.empty());
  // The calling thread itself is walked directly.
  EXPECT_TRUE(
      orvane::GetThreadStack(static_cast<uint64_t>(zvt::CThreadUtil::GetCurrOsThreadId()), text));
  EXPECT_NE(text.find("Module:" + kSelf + "["), std::string::npos) << text;
}

// POSIX only: on Windows the code comes with the exception itself (util_fatal_exception_test).
#if !defined(_WIN32)
TEST(ExceptionCodeTest, SignalsMapToTheCodesOfTheOtherSystem) {
  struct Case {
    int sig;
    int si_code;
    bool near_stack;
    uint32_t code;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, false, 0xC0000005}, {SIGSEGV, SEGV_ACCERR, true, 0xC00000FD},
      {SIGBUS, BUS_ADRALN, false, 0x80000002},   {SIGBUS, BUS_ADRERR, false, 0xC0000006},
      {SIGFPE, FPE_INTDIV, false, 0xC0000094},   {SIGFPE, FPE_INTOVF, false, 0xC0000095},
      {SIGFPE, FPE_FLTDIV, false, 0xC000008E},   {SIGFPE, FPE_FLTINV, false, 0xC0000090},
      {SIGILL, ILL_ILLOPC, false, 0xC000001D},   {SIGILL, ILL_PRVOPC, false, 0xC0000096},
      {SIGABRT, 0, false, 0xC0000409},
  };
  for (const Case& c : cases) {
    siginfo_t info{};
    info.si_signo = c.sig;
    info.si_code = c.si_code;
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RSP] = 0x7FFF00010000;
    info.si_addr = reinterpret_cast<void*>(c.near_stack ? 0x7FFF0000FF00 : 0x10);
    EXPECT_EQ(zvt::FatalSignalExceptionCode(c.sig, &info, &uc), c.code)
        << "signal " << c.sig << " code " << c.si_code;
  }
}
#endif

TEST(CrashRecordTest, RoundTripKeepsValuesWithLineBreaksAndFramesInOrder) {
  char buf[512] = {};
  size_t len = std::strlen(orvane::kCrashRecordHeader);
  std::memcpy(buf, orvane::kCrashRecordHeader, len);
  len = orvane::AppendRecordLine(buf, sizeof(buf), len, "dump", "/a b/100%\nx\r.dmp");
  len = orvane::AppendRecordLine(buf, sizeof(buf), len, "empty", "");
  len = orvane::AppendRecordLine(buf, sizeof(buf), len, "frame", "10 0 /a b/x.so");
  len = orvane::AppendRecordLine(buf, sizeof(buf), len, "frame", "20 0 /y.so");
  orvane::CrashRecord record;
  ASSERT_TRUE(orvane::ParseCrashRecord(std::string(buf, len) + "no value\n", record));
  EXPECT_EQ(record.values["dump"], "/a b/100%\nx\r.dmp");
  EXPECT_EQ(record.values["empty"], "");
  EXPECT_EQ(record.values.count("frame"), 0U);
  EXPECT_EQ(record.frames, (std::vector<std::string>{"10 0 /a b/x.so", "20 0 /y.so"}));

  // A record cut by the end of its buffer keeps what fitted.
  char small[40] = {};
  size_t n =
      orvane::AppendRecordLine(small, sizeof(small), 0, "key", std::string(100, 'v').c_str());
  EXPECT_EQ(n, sizeof(small) - 1);

  EXPECT_FALSE(orvane::ParseCrashRecord("pid=1\n", record));
  EXPECT_FALSE(orvane::ParseCrashRecord("", record));
  EXPECT_EQ(orvane::HandleCrashRecord("no record"), 2);
}

TEST(CrashTextTest, CodeInHexAndTheMemoryVerdict) {
  EXPECT_EQ(orvane::BuildCrashText(0xC0000005, true), "exception code: c0000005, mem enough : 1");
  EXPECT_EQ(orvane::BuildCrashText(0xC00000FD, false), "exception code: c00000fd, mem enough : 0");
}

TEST(DumpPathTest, NameHasNoLeadingZerosAndTheKindSuffix) {
  const int december[6] = {2024, 12, 1, 23, 5, 0};
  const int march[6] = {2025, 3, 5, 7, 8, 9};
  EXPECT_EQ(orvane::BuildDumpFilePath(9, "/d", december), "/d/Orvane_2024_12_1_23_5_0_10_10");
  EXPECT_EQ(orvane::BuildDumpFilePath(1, "/d", march), "/d/Orvane_2025_3_5_7_8_9_10_10_cpu");
  EXPECT_EQ(orvane::BuildDumpFilePath(2, "/d", march), "/d/Orvane_2025_3_5_7_8_9_10_10_mem");
  EXPECT_EQ(orvane::BuildDumpFilePath(0, "/d", march), "/d/Orvane_2025_3_5_7_8_9_10_10");
}

#if !defined(_WIN32)
// The reporter start's descriptors and SIGPIPE are POSIX matters; util_fatal_exception_test
// covers the Windows start's handle list.

// The reporter holds nothing of the crashed process but its standard descriptors: a
// descriptor without close-on-exec (a plugin's socket, say) is not handed down.
TEST(ReporterSpawnTest, ChildGetsItsInputAndNoOtherDescriptor) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const std::string out = testing::TempDir() + "/spawn_fds_" + std::to_string(::getpid());
  const std::string script = "read line; echo \"$line\" > " + out + "; if [ -e /proc/$$/fd/" +
                             std::to_string(leaked[1]) +
                             " ]; then echo held; else echo closed; fi >> " + out;
  std::string args[] = {"sh", "-c", script};
  char* argv[] = {&args[0][0], &args[1][0], &args[2][0], nullptr};
  const std::string input = "record\n";
  const int pid =
      zvt::SpawnWithInput("/bin/sh", argv, zvt::ProcessEnvironment(), input.data(), input.size());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zvt::WaitProcessBounded(pid, 10000));
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "record\nclosed\n");
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::unlink(out.c_str());
}

// A reporter that ends without reading its input, or that cannot be started at all (the
// executable deleted), leaves the caller running: no SIGPIPE ends it (this test would end).
TEST(ReporterSpawnTest, ReporterThatReadsNothingOrIsMissingDoesNotEndTheCaller) {
  // More than the pipe holds, so the write goes on after the child has ended.
  const std::string input(256 * 1024, 'x');
  std::string name = "true";
  char* argv[] = {&name[0], nullptr};
  const int pid =
      zvt::SpawnWithInput("/bin/true", argv, zvt::ProcessEnvironment(), input.data(), input.size());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(zvt::WaitProcessBounded(pid, 10000));
  EXPECT_EQ(zvt::SpawnWithInput("/nonexistent/orvane-crash-reporter", argv,
                                zvt::ProcessEnvironment(), input.data(), input.size()),
            -1);
  // A SIGPIPE held back meanwhile was not left pending either.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}
#endif

}  // namespace
