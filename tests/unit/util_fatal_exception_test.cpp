// The crash path's process side on Windows: the unhandled-exception filter, the exception
// codes, the stack walk with its module and symbol lookups, the minidump writer, and the
// start of a reporter process with its input. Each fault happens in a child process (this
// program started again with ORVANE_FAULT_CHILD naming the fault), whose crash handler writes
// what it saw into a report file that the test reads back.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/file_helpers.h"
#include "zvt/fatal_signals.h"
#include "zvt/minidump_writer.h"
#include "zvt/stack_walk.h"
#include "zvt/thread_util.h"

// Outside any namespace and never inlined, so that the walked frames carry these exact names.
extern "C" {
[[gnu::noinline]] void orvane_test_fault_access(volatile int* address) { *address = 42; }

[[gnu::noinline]] int orvane_test_fault_divide(volatile int divisor) { return 100 / divisor; }

// Recurses until the stack is gone; the limit only tells the compiler that it may end.
[[gnu::noinline]] int orvane_test_fault_recurse(int depth) {
  // Less than a page: no stack probe between the frames, so the fault is in this function.
  volatile char pad[1024];
  pad[depth % sizeof(pad)] = static_cast<char>(depth);
  if (depth == INT32_MAX) return 0;
  return orvane_test_fault_recurse(depth + 1) + pad[(depth + 1) % sizeof(pad)];
}

[[gnu::noinline]] void orvane_test_fault_abort() { std::abort(); }

[[gnu::noinline]] size_t orvane_test_walk_here(zvt::StackFrame* frames, size_t max) {
  return zvt::WalkStack(nullptr, frames, max);
}
}

namespace {

constexpr uint32_t kChildWaitMs = 120000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only here
  return value == nullptr ? std::string() : std::string(value);
}

// "<module name> <symbol>" for a walked frame; the symbol of a return address is looked up
// one byte back, inside the call.
std::string DescribeFrame(const zvt::StackFrame& frame, bool innermost) {
  zvt::ModuleInfo module;
  if (!zvt::FindModule(frame.pc, module)) return "? ?";
  std::string name;
  zvt::LookupSymbol(module.path, module.base, innermost ? frame.pc : frame.pc - 1, name);
  return std::string(module.name) + " " + (name.empty() ? "?" : name);
}

// --- the child side --------------------------------------------------------------------------

int g_entries = 0;

// A test child may allocate in its handler: nothing else runs in it.
void OnChildFault(int sig, void* info, void* context) {
  // The "nested" child faults once more inside its handler, which is entered again.
  if (++g_entries == 1 && Env("ORVANE_FAULT_CHILD") == "nested") {
    orvane_test_fault_access(reinterpret_cast<int*>(0x10));
  }
  std::ofstream report(Env("ORVANE_FAULT_REPORT"), std::ios::binary);
  char code[16];
  std::snprintf(code, sizeof(code), "%08x", zvt::FatalSignalExceptionCode(sig, info, context));
  report << "code=" << code << "\nsignal=" << sig << "\nentries=" << g_entries << "\n";
  char dump[1024];
  if (zvt::WriteMinidumpFromSignal(sig, info, context, dump, sizeof(dump))) {
    report << "dump=" << dump << "\n";
  }
  // One dump per process.
  char second[1024];
  report << "second_dump="
         << zvt::WriteMinidumpFromSignal(sig, info, context, second, sizeof(second)) << "\n";
  zvt::StackFrame frames[12];
  const size_t count = zvt::WalkStack(context, frames, 12);
  for (size_t i = 0; i < count; ++i) report << "frame=" << DescribeFrame(frames[i], i == 0) << "\n";
  report << "end=1\n";
}

// Standard input, the arguments and the environment of a reporter started by SpawnWithInput.
[[noreturn]] void EchoChild(int argc, char** argv) {
  std::string input;
  const bool read = zvt::ReadStandardInput(input, 1 << 20);
  std::ofstream report(Env("ORVANE_FAULT_REPORT"), std::ios::binary);
  report << "read=" << read << "\nargc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) report << "arg=" << argv[i] << "\n";
  report << "given=" << Env("ORVANE_FAULT_GIVEN") << "\nparent_only=" << Env("ORVANE_FAULT_PARENT")
         << "\ninput=" << input;
  report.close();
  std::exit(0);
}

// Stays until the parent signals the named event.
[[noreturn]] void HoldChild() {
  HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, Env("ORVANE_FAULT_EVENT").c_str());
  if (event != nullptr) ::WaitForSingleObject(event, INFINITE);
  std::exit(event != nullptr ? 0 : 5);
}

int* volatile g_fault_address = reinterpret_cast<int*>(0x10);
volatile int g_zero = 0;

// The stack guarantee of the calling thread, in bytes.
ULONG StackGuarantee() {
  ULONG size = 0;  // asks without changing it
  return ::SetThreadStackGuarantee(&size) ? size : 0;
}

// The guarantee of the main thread and of threads started before and after the installation.
[[noreturn]] void GuaranteeChild() {
  HANDLE installed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ULONG before = 0;
  std::thread early([&] {
    ::WaitForSingleObject(installed, INFINITE);
    before = StackGuarantee();
  });
  if (!zvt::InstallFatalSignalHandler(&OnChildFault)) std::exit(3);
  ::SetEvent(installed);
  early.join();
  ULONG after = 0;
  std::thread([&] { after = StackGuarantee(); }).join();
  std::ofstream report(Env("ORVANE_FAULT_REPORT"), std::ios::binary);
  report << "main=" << StackGuarantee() << "\nbefore=" << before << "\nafter=" << after << "\n";
  report.close();
  std::exit(0);
}

[[noreturn]] void FaultChild(const std::string& mode) {
  if (!zvt::InstallMinidumpWriter(Env("ORVANE_FAULT_DUMPS"))) std::exit(2);
  // Installed once: a second writer (here with another directory) is refused.
  if (zvt::InstallMinidumpWriter(Env("ORVANE_FAULT_DUMPS") + "/other")) std::exit(7);
  if (!zvt::InstallFatalSignalHandler(&OnChildFault)) std::exit(3);
  if (mode == "access") orvane_test_fault_access(g_fault_address);
  if (mode == "divide" || mode == "nested") std::exit(orvane_test_fault_divide(g_zero));
  if (mode == "overflow") std::exit(orvane_test_fault_recurse(0));
  if (mode == "overflow_thread") {
    // A thread started after the installation: the TLS callback gave it its guarantee.
    std::thread([] { std::exit(orvane_test_fault_recurse(0)); }).join();
  }
  if (mode == "abort") orvane_test_fault_abort();
  std::exit(4);
}

// Runs before the test runner: a child does its part and never returns to it.
[[maybe_unused]] const bool g_child_done = [] {
  const std::string mode = Env("ORVANE_FAULT_CHILD");
  if (mode.empty()) return false;
  if (mode == "echo") EchoChild(__argc, __argv);
  if (mode == "hold") HoldChild();
  if (mode == "guarantee") GuaranteeChild();
  FaultChild(mode);
}();

// --- the parent side -------------------------------------------------------------------------

std::string SelfPath() {
  wchar_t path[MAX_PATH * 2];
  const DWORD len = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  std::string out;
  for (DWORD i = 0; i < len; ++i) out += static_cast<char>(path[i] == L'\\' ? L'/' : path[i]);
  return out;
}

using orvane_test::ReadFile;

std::vector<std::string> Values(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

class FatalExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_NE(::GetTempPathA(sizeof(base), base), 0U);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ =
        std::string(base) + "orvane-fault-" + std::to_string(::GetCurrentProcessId()) + "-" + name;
    for (char& c : dir_) {
      if (c == '\\') c = '/';
    }
    ASSERT_TRUE(::CreateDirectoryA(dir_.c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS);
    report_ = dir_ + "/report.txt";
  }

  // Runs this program as a child with `mode`; returns its exit code.
  DWORD RunChild(const std::string& mode) {
    ::SetEnvironmentVariableA("ORVANE_FAULT_CHILD", mode.c_str());
    ::SetEnvironmentVariableA("ORVANE_FAULT_REPORT", report_.c_str());
    ::SetEnvironmentVariableA("ORVANE_FAULT_DUMPS", (dir_ + "/dumps/nested").c_str());
    // A variable whose value must not reach the dump.
    ::SetEnvironmentVariableA("ORVANE_FAULT_SECRET", Secret().c_str());
    std::wstring command = L"\"";
    for (char c : SelfPath()) command += static_cast<wchar_t>(c);
    command += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &startup, &info);
    ::SetEnvironmentVariableA("ORVANE_FAULT_CHILD", nullptr);
    if (!started) return 0xFFFFFFFF;
    ::WaitForSingleObject(info.hProcess, kChildWaitMs);
    DWORD code = 0xFFFFFFFE;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return code;
  }

  // Made at run time, so that the text is nowhere in this program's image.
  static std::string Secret() {
    return "orvanemarker" + std::to_string(::GetCurrentProcessId() * 7919UL + 12345);
  }

  std::string dir_;
  std::string report_;
};

struct FaultCase {
  const char* mode;
  uint32_t code;
  // The function the walk must name (in this program), "" when the walk is not checked.
  const char* function;
  // Whether frame 0 is that function (the faulting instruction), or any frame.
  bool innermost;
};

class FaultTest : public FatalExceptionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, HandlerSeesTheExceptionItsFramesAndADump) {
  const FaultCase& c = GetParam();
  const DWORD exit_code = RunChild(c.mode);
  // The process ends with the exception code, as when the system ends it for the fault.
  EXPECT_EQ(exit_code, c.code) << std::hex << exit_code;
  const std::string report = ReadFile(report_);
  ASSERT_FALSE(report.empty()) << "the handler wrote no report";
  char code[16];
  std::snprintf(code, sizeof(code), "%08x", c.code);
  EXPECT_EQ(Values(report, "code"), std::vector<std::string>{code}) << report;
  EXPECT_EQ(Values(report, "end").size(), 1U) << "the handler did not finish:\n" << report;

  const std::vector<std::string> frames = Values(report, "frame");
  ASSERT_FALSE(frames.empty()) << report;
  const std::string self = "util_fatal_exception_test.exe";
  if (c.innermost) {
    EXPECT_EQ(frames[0], self + " " + c.function) << report;
  } else if (c.function[0] != '\0') {
    bool named = false;
    for (const std::string& frame : frames) named |= frame == self + " " + c.function;
    EXPECT_TRUE(named) << report;
  }

  // The dump: a file in the directory given, named <GUID>.dmp, with the minidump signature.
  const std::vector<std::string> dumps = Values(report, "dump");
  ASSERT_EQ(dumps.size(), 1U) << report;
  EXPECT_EQ(Values(report, "second_dump"), std::vector<std::string>{"0"}) << report;
  const std::string dump = dumps[0];
  EXPECT_EQ(dump.rfind(dir_ + "/dumps/nested/", 0), 0U) << dump;
  EXPECT_EQ(dump.size(), dir_.size() + std::string("/dumps/nested/").size() + 36 + 4) << dump;
  const std::string content = ReadFile(dump);
  ASSERT_GE(content.size(), 32U) << dump;
  EXPECT_EQ(content.substr(0, 4), "MDMP");
  // The environment stays out of it, in the system's UTF-16 block and the runtime's copies.
  const std::string secret = Secret();
  std::string wide_secret;
  for (char ch : secret) wide_secret += std::string{ch, '\0'};
  EXPECT_EQ(content.find(secret), std::string::npos) << "the environment is in the dump";
  EXPECT_EQ(content.find(wide_secret), std::string::npos) << "the environment is in the dump";
  // Kept for the reading of the dump with the Linux dump tools (util_fatal_exception_dump).
  const std::string keep = Env("ORVANE_FAULT_KEEP_DIR");
  if (!keep.empty()) {
    ::CreateDirectoryA(keep.c_str(), nullptr);
    std::ofstream(keep + "/" + c.mode + ".dmp", std::ios::binary) << content;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"access", 0xC0000005, "orvane_test_fault_access", true},
                      FaultCase{"divide", 0xC0000094, "orvane_test_fault_divide", true},
                      FaultCase{"overflow", 0xC00000FD, "orvane_test_fault_recurse", true},
                      FaultCase{"overflow_thread", 0xC00000FD, "orvane_test_fault_recurse", true},
                      // abort() is walked from the runtime's signal handler, through the C
                      // runtime's frames: the caller of abort is among them.
                      FaultCase{"abort", 0xC0000409, "orvane_test_fault_abort", false}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.mode); });

TEST_F(FatalExceptionTest, AFaultInsideTheHandlerEntersItAgain) {
  // The process still ends with the code of the first fault, the divide by zero.
  EXPECT_EQ(RunChild("nested"), 0xC0000094U);
  const std::string report = ReadFile(report_);
  EXPECT_EQ(Values(report, "entries"), std::vector<std::string>{"2"}) << report;
  // The second entry reports the second fault.
  EXPECT_EQ(Values(report, "code"), std::vector<std::string>{"c0000005"}) << report;
}

TEST_F(FatalExceptionTest, ThreadsGetTheStackGuaranteeFromTheInstallationOn) {
  ASSERT_EQ(RunChild("guarantee"), 0U);
  const std::string report = ReadFile(report_);
  const std::string kGuarantee = std::to_string(64 * 1024);
  EXPECT_EQ(Values(report, "main"), std::vector<std::string>{kGuarantee}) << report;
  EXPECT_EQ(Values(report, "after"), std::vector<std::string>{kGuarantee}) << report;
  // A thread that was already running keeps the system's default; a stack overflow in it is
  // still reported, by the relay thread.
  EXPECT_EQ(Values(report, "before"), std::vector<std::string>{"0"}) << report;
}

TEST(MinidumpWriterTest, NothingWrittenWithoutInstalledWriter) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  CONTEXT context{};
  char path[64] = "untouched";
  EXPECT_FALSE(zvt::WriteMinidumpFromSignal(11, &record, &context, path, sizeof(path)));
  EXPECT_STREQ(path, "");
  EXPECT_FALSE(zvt::InstallMinidumpWriter(""));
  EXPECT_FALSE(zvt::InstallMinidumpWriter(std::string(5000, 'd')));
}

TEST(ExceptionCodeTest, TheRecordsCodeIsTheCode) {
  EXCEPTION_RECORD record{};
  for (DWORD code : {0xC0000005UL, 0xC00000FDUL, 0xC0000094UL, 0xC000001DUL, 0x80000002UL}) {
    record.ExceptionCode = code;
    EXPECT_EQ(zvt::FatalSignalExceptionCode(11, &record, nullptr), code);
  }
  // Without a record, the code the signal stands for.
  EXPECT_EQ(zvt::FatalSignalExceptionCode(11, nullptr, nullptr), 0xC0000005U);
  EXPECT_EQ(zvt::FatalSignalExceptionCode(8, nullptr, nullptr), 0xC0000094U);
  EXPECT_EQ(zvt::FatalSignalExceptionCode(22, nullptr, nullptr), 0xC0000409U);
}

TEST_F(FatalExceptionTest, ReporterGetsItsInputArgumentsAndEnvironment) {
  ::SetEnvironmentVariableA("ORVANE_FAULT_PARENT", "not for the child");
  std::vector<std::string> env_text;
  for (char** e = zvt::ProcessEnvironment(); *e != nullptr; ++e) {
    if (std::strncmp(*e, "ORVANE_FAULT_PARENT=", 20) != 0) env_text.push_back(*e);
  }
  env_text.push_back("ORVANE_FAULT_CHILD=echo");
  env_text.push_back("ORVANE_FAULT_REPORT=" + report_);
  env_text.push_back("ORVANE_FAULT_GIVEN=yes");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  ::SetEnvironmentVariableA("ORVANE_FAULT_PARENT", nullptr);

  // Arguments that need quoting on a command line, each coming back as it was.
  std::string args[] = {"orvane-crash-reporter", "two words",  "",
                        "quote\"inside",         "trailing\\", "back\\\\\"slash"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::string input = "orvane crash record\npid=1\n" + std::string(2000, 'x') + "\n";
  const int pid =
      zvt::SpawnWithInput(SelfPath().c_str(), argv.data(), envp.data(), input.data(), input.size());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zvt::WaitProcessBounded(pid, kChildWaitMs));

  const std::string report = ReadFile(report_);
  EXPECT_EQ(Values(report, "read"), std::vector<std::string>{"1"});
  std::vector<std::string> expected_args(std::begin(args), std::end(args));
  EXPECT_EQ(Values(report, "arg"), expected_args);
  EXPECT_EQ(Values(report, "given"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Values(report, "parent_only"), std::vector<std::string>{""});
  const size_t at = report.find("input=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(report.substr(at + 6), input);
}

TEST_F(FatalExceptionTest, WaitIsBoundedAndAnotherProcessIsLeftAlone) {
  const std::wstring event_name = L"orvane-fault-hold-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(event, nullptr);
  std::string env_text[] = {
      "ORVANE_FAULT_CHILD=hold",
      "ORVANE_FAULT_EVENT=" + std::string(event_name.begin(), event_name.end())};
  char* envp[] = {&env_text[0][0], &env_text[1][0], nullptr};
  std::string name = "holder";
  char* argv[] = {&name[0], nullptr};
  // An inheritable handle of the crashed process (a plugin's socket or file) stays with it:
  // once this process closes its write end of a pipe, the read end sees the pipe broken unless
  // the child holds a copy.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE plugin_read = nullptr;
  HANDLE plugin_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&plugin_read, &plugin_write, &inheritable, 0));
  const int pid = zvt::SpawnWithInput(SelfPath().c_str(), argv, envp, "", 0);
  ASSERT_GT(pid, 0);
  // The child cannot end before the event is set.
  EXPECT_FALSE(zvt::WaitProcessBounded(pid, 100));
  ::CloseHandle(plugin_write);
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(plugin_read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(plugin_read);
  // A thread of another process is not walked.
  zvt::StackFrame frames[4];
  size_t count = 1;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int64_t child_thread = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more && child_thread == 0;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == static_cast<DWORD>(pid)) child_thread = entry.th32ThreadID;
  }
  ::CloseHandle(snapshot);
  ASSERT_NE(child_thread, 0);
  EXPECT_FALSE(zvt::WalkThreadStack(child_thread, frames, 4, count, 200));
  EXPECT_EQ(count, 0U);
  ::SetEvent(event);
  EXPECT_TRUE(zvt::WaitProcessBounded(pid, kChildWaitMs));
  ::CloseHandle(event);
  EXPECT_FALSE(zvt::WaitProcessBounded(-1, 10));
  // A program that does not exist is not started.
  EXPECT_EQ(zvt::SpawnWithInput((dir_ + "/missing.exe").c_str(), argv, envp, "", 0), -1);
}

TEST(StackWalkTest, WalkWithoutContextStartsAtTheCaller) {
  zvt::StackFrame frames[8];
  const size_t count = orvane_test_walk_here(frames, 8);
  ASSERT_GE(count, 2U);
  EXPECT_EQ(DescribeFrame(frames[0], false), "util_fatal_exception_test.exe orvane_test_walk_here");
  zvt::ModuleInfo module;
  ASSERT_TRUE(zvt::FindModule(frames[0].pc, module));
  EXPECT_EQ(module.base, reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr)));
  EXPECT_EQ(std::string(module.path), SelfPath());
  // At most `max` frames.
  EXPECT_EQ(orvane_test_walk_here(frames, 1), 1U);
  EXPECT_EQ(zvt::WalkStack(nullptr, frames, 0), 0U);
  EXPECT_FALSE(zvt::FindModule(0, module));
  EXPECT_STREQ(module.name, "");
}

// A thread parked in a wait of the system's own, so that the frames between the wait and the
// parking function are the system's.
struct ParkedThread {
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int64_t> tid{0};
  ~ParkedThread() {
    ::CloseHandle(ready);
    ::CloseHandle(go);
  }
};

extern "C" [[gnu::noinline]] void orvane_test_parked_here(ParkedThread* self) {
  self->tid.store(zvt::CThreadUtil::GetCurrOsThreadId());
  ::SetEvent(self->ready);
  ::WaitForSingleObject(self->go, INFINITE);
}

TEST(StackWalkTest, AnotherThreadsStackNamesTheFunctionItWaitsIn) {
  ParkedThread parked;
  std::thread thread([&parked] { orvane_test_parked_here(&parked); });
  ASSERT_EQ(::WaitForSingleObject(parked.ready, INFINITE), WAIT_OBJECT_0);
  zvt::StackFrame frames[24];
  size_t count = 0;
  std::string all;
  bool named = false;
  // The thread may still be on its way into the wait, in frames of the system that the walk
  // cannot pass: it is walked again until it is inside (each walk is a complete one).
  for (int attempt = 0; attempt < 100 && !named; ++attempt) {
    if (attempt > 0) ::Sleep(10);
    ASSERT_TRUE(zvt::WalkThreadStack(parked.tid.load(), frames, 24, count, 5000));
    all.clear();
    for (size_t i = 0; i < count; ++i) {
      const std::string frame = DescribeFrame(frames[i], i == 0);
      all += frame + "\n";
      named |= frame == "util_fatal_exception_test.exe orvane_test_parked_here";
    }
  }
  ::SetEvent(parked.go);
  thread.join();
  EXPECT_TRUE(named) << all;

  // No such thread, or none at all; the calling thread is walked in place.
  EXPECT_FALSE(zvt::WalkThreadStack(0, frames, 24, count, 200));
  EXPECT_EQ(count, 0U);
  EXPECT_FALSE(zvt::WalkThreadStack(0x7FFFFFF0, frames, 24, count, 200));
  EXPECT_TRUE(zvt::WalkThreadStack(zvt::CThreadUtil::GetCurrOsThreadId(), frames, 24, count, 200));
  EXPECT_GT(count, 0U);
}

// Holds the process heap's lock, as a thread inside HeapAlloc does, until told to let go or
// for at most 5 s.
extern "C" [[gnu::noinline]] void orvane_test_holding_the_heap(ParkedThread* self) {
  ::HeapLock(::GetProcessHeap());
  self->tid.store(zvt::CThreadUtil::GetCurrOsThreadId());
  ::SetEvent(self->ready);
  ::WaitForSingleObject(self->go, 5000);
  ::HeapUnlock(::GetProcessHeap());
}

// In a child of its own (a walk that hangs cannot be ended otherwise): walks a thread that
// holds the heap lock. A walk that stopped the thread and then needed the heap would wait for
// ever; the watchdog ends the child then.
void WalkAThreadHoldingTheHeapLock() {
  std::thread([] {
    ::Sleep(30000);
    // Straight to the system: the C runtime's exit and the loader's shutdown may need the heap.
    const char kText[] = "the walk hangs\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kText, sizeof(kText) - 1, &written, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
  }).detach();
  // A first walk starts the symbol handler while nobody holds the heap.
  zvt::StackFrame frames[24];
  size_t count = 0;
  zvt::WalkThreadStack(zvt::CThreadUtil::GetCurrOsThreadId(), frames, 24, count, 5000);
  ParkedThread holder;
  std::thread thread([&holder] { orvane_test_holding_the_heap(&holder); });
  ::WaitForSingleObject(holder.ready, INFINITE);
  const bool walked = zvt::WalkThreadStack(holder.tid.load(), frames, 24, count, 5000);
  ::SetEvent(holder.go);
  thread.join();
  std::fprintf(stderr, "walked %d, %u frames\n", walked ? 1 : 0, static_cast<unsigned>(count));
  std::_Exit(walked && count > 0 ? 0 : 2);
}

TEST(StackWalkDeathTest, AThreadHoldingTheHeapLockIsWalkedWithoutHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WalkAThreadHoldingTheHeapLock(), testing::ExitedWithCode(0), "walked 1, \\d+ frames");
}

TEST(SymbolTest, FunctionsOfAModuleAreNamedFromItsFile) {
  HMODULE module = ::LoadLibraryA(UTIL_TEST_MODULE_PATH);
  ASSERT_NE(module, nullptr);
  auto next = reinterpret_cast<uintptr_t>(::GetProcAddress(module, "UtilTestModuleNext"));
  ASSERT_NE(next, 0U);
  zvt::ModuleInfo info;
  ASSERT_TRUE(zvt::FindModule(next, info));
  EXPECT_EQ(info.base, reinterpret_cast<uintptr_t>(module));
  EXPECT_STREQ(info.name, "util_test_module.dll");
  std::string name;
  EXPECT_TRUE(zvt::LookupSymbol(info.path, info.base, next + 1, name));
  EXPECT_EQ(name, "UtilTestModuleNext");
  // The file is read on its own: the same answer with the module's base where another
  // process had it.
  const std::string path = info.path;
  ::FreeLibrary(module);
  EXPECT_TRUE(
      zvt::LookupSymbol(path.c_str(), 0x10000000, 0x10000000 + (next - info.base) + 1, name));
  EXPECT_EQ(name, "UtilTestModuleNext");
  EXPECT_FALSE(zvt::LookupSymbol((path + ".missing").c_str(), 0x10000000, 0x10000001, name));
  EXPECT_EQ(name, "");
}

TEST(SymbolTest, AStrippedModuleIsNamedByItsExports) {
  HMODULE module = ::LoadLibraryA(UTIL_TEST_MODULE_STRIPPED_PATH);
  ASSERT_NE(module, nullptr);
  auto next = reinterpret_cast<uintptr_t>(::GetProcAddress(module, "UtilTestModuleNext"));
  ASSERT_NE(next, 0U);
  zvt::ModuleInfo info;
  ASSERT_TRUE(zvt::FindModule(next, info));
  std::string name;
  EXPECT_TRUE(zvt::LookupSymbol(info.path, info.base, next + 1, name));
  EXPECT_EQ(name, "UtilTestModuleNext");
  // Just before its only export nothing is named: the code there (the runtime's) is not
  // exported.
  EXPECT_FALSE(zvt::LookupSymbol(info.path, info.base, next - 1, name));
  ::FreeLibrary(module);
}

}  // namespace
