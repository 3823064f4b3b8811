// The start's failures: for each step of the service bring-up that can fail, a whole start of
// MainWorker (in a child process, since a failed start ends the process) with that step made to
// fail and every step before it made to succeed. The lines, their levels, the reports with
// their memory flag, the pause and their order are recorded into a file that the test reads
// once the child has ended with the failed start's exit status.
#include "service_bringup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "main_worker.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/process_host.h"

using namespace orvane;  // the program under test

namespace {

using Strings = std::vector<std::string>;

// The steps that can fail, in start order.
enum class Step {
  kCommon,
  kHttp,
  kExceptionReport,
  kResMonitor,
  kCommonUtil,
  kTimer,
  kChannelName,
  kIpc,
  kPlugin,
};

Strings ReadLines(const std::string& path) {
  std::string text;
  zvt::CFileUtil::ReadFullFile(path, text, 1 << 20);
  Strings lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Steps that succeed up to `failing`, which fails; every line, report and pause is appended to
// `record` as "log <level> <text>", "report <with_mem_info> <message>", "pause <seconds>".
BringUpSteps StepsFailingAt(Step failing, const std::string& record) {
  auto append = [record](const std::string& line) {
    zvt::CFileUtil::WriteNewFile(record, line + "\n", true);
  };
  auto outcome = [failing](Step step) { return step != failing; };
  BringUpSteps steps;
  steps.register_common = [=] { return outcome(Step::kCommon); };
  steps.register_http = [=] { return outcome(Step::kHttp); };
  steps.register_exception_report = [=] { return outcome(Step::kExceptionReport); };
  steps.start_res_monitor = [=] { return outcome(Step::kResMonitor); };
  steps.register_common_util = [=] { return outcome(Step::kCommonUtil); };
  steps.start_timer = [=] { return outcome(Step::kTimer); };
  steps.resolve_channel = [=](const std::string&, std::string& channel_name) {
    channel_name = "bringup_client";
    return outcome(Step::kChannelName);
  };
  steps.start_ipc = [=](const std::string&) { return outcome(Step::kIpc); };
  steps.load_plugin = [=](const std::string&) { return outcome(Step::kPlugin); };
  steps.log = [=](const std::string& text, int level) {
    append("log " + std::to_string(level) + " " + text);
  };
  steps.report = [=](const std::string& message, bool with_mem_info) {
    append(std::string("report ") + (with_mem_info ? "true " : "false ") + message);
  };
  steps.pause_seconds = [=](unsigned seconds) { append("pause " + std::to_string(seconds)); };
  return steps;
}

TEST(ServiceBringUpTest, EveryFailingStepIsLoggedReportedAndEndsTheStart) {
  const std::string init_fail = "log 2 Init Fail.";
  const std::string plugin_fail = "Load plugin failed, logic name: bringup_mode";
  struct Case {
    const char* name;
    Step step;
    Strings record;
  };
  const Case cases[] = {
      {"common service", Step::kCommon, {"log 2 Common srv register failed.", init_fail}},
      {"HTTP service", Step::kHttp, {"log 2 Http srv register failed.", init_fail}},
      {"exception report: report, then log",
       Step::kExceptionReport,
       {"report true Exp srv register failed.", "log 2 Exp srv register failed.", init_fail}},
      {"resource monitor: log, then report",
       Step::kResMonitor,
       {"log 2 Resmon srv register failed.", "report true Resmon srv register failed.", init_fail}},
      {"common utilities", Step::kCommonUtil, {"log 2 Commonutil service Init Failed.", init_fail}},
      {"timer: log, then report",
       Step::kTimer,
       {"log 2 Timer service Init Failed.", "report true Timer service Init Failed.", init_fail}},
      {"no IPC client name: reported without memory figures",
       Step::kChannelName,
       {"log 2 Channel name is absent, plugin: bringup_mode",
        "report false Channel name is absent, plugin: bringup_mode", init_fail}},
      {"IPC service: log, then report",
       Step::kIpc,
       {"log 2 Ipc srv register failed.", "report true Ipc srv register failed.", init_fail}},
      {"plugin: log, report, 5 s pause, log again",
       Step::kPlugin,
       {"log 2 " + plugin_fail, "report true " + plugin_fail, "pause 5", "log 2 " + plugin_fail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_test::TempDir dir("service_bringup");
    const std::string record = dir / "record";
    const std::string data = dir / "data";
    const std::string global = dir / "global";
    std::string args[] = {"Orvane", "-t", "bringup_mode", "-d", data, "-g", global};
    char* argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0],
                    &args[4][0], &args[5][0], &args[6][0], nullptr};
    EXPECT_EXIT(
        {
          MainWorker worker(StepsFailingAt(c.step, record));
          worker.Run(7, argv);
        },
        ::testing::ExitedWithCode(orvane::kFailedStartExitCode), "");
    EXPECT_EQ(ReadLines(record), c.record);
  }
}

// An operator who sees the failure's first line and stops the process (a termination signal)
// gets the failed start's status, whether the stop comes while the line is written, while the
// failure is reported or during the pause.
TEST(ServiceBringUpTest, AStopAtAnyPointOfAFailedLoadEndsAsAFailedStart) {
  enum class StopDuring { kLog, kReport, kPause };
  for (StopDuring when : {StopDuring::kLog, StopDuring::kReport, StopDuring::kPause}) {
    SCOPED_TRACE(static_cast<int>(when));
    orvane_test::TempDir dir("service_bringup_stop");
    std::string args[] = {"Orvane", "-t", "bringup_mode", "-d", dir / "data", "-g", dir / "global"};
    char* argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0],
                    &args[4][0], &args[5][0], &args[6][0], nullptr};
    EXPECT_EXIT(
        {
          if (!zvt::InstallTerminationSignals()) std::_Exit(100);
          // The stop arrives and is acted on while the step runs; the step never returns.
          auto stop_here = [] {
            ::raise(SIGTERM);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          };
          BringUpSteps steps = StepsFailingAt(Step::kPlugin, dir / "record");
          steps.log = [=](const std::string& text, int) {
            if (when == StopDuring::kLog && text.find("Load plugin failed") == 0) stop_here();
          };
          steps.report = [=](const std::string&, bool) {
            if (when == StopDuring::kReport) stop_here();
          };
          steps.pause_seconds = [=](unsigned) {
            if (when == StopDuring::kPause) stop_here();
          };
          MainWorker worker(steps);
          worker.Run(7, argv);
          std::_Exit(101);
        },
        ::testing::ExitedWithCode(orvane::kFailedStartExitCode), "");
  }
}

}  // namespace
