// The path service, the log service's LogFunction, and ServiceLog's once-only lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/recording_log_service.h"
#include "fixtures/temp_dir.h"
#include "log_service_impl.h"
#include "path_service_impl.h"
#include "service_log.h"
#include "zvt/file_util.h"
#include "zvt/log_message.h"
#include "zvt/service_registry.h"
#include "zvt/string_util.h"

using namespace orvane;  // the program under test

namespace {

using orvane_test::RecordingLogService;

// GetPath on a name never stored returns false and must not write to the out parameter, so a
// caller's default in it survives; SetPath returns true only when the name is new.
TEST(PathServiceTest, StoresAndLooksUpByExactName) {
  RefPtr<PathServiceImpl> paths(new PathServiceImpl());
  std::string out = "unchanged";
  EXPECT_FALSE(paths->GetPath("data_path", out));
  EXPECT_EQ(out, "unchanged");

  EXPECT_TRUE(paths->SetPath("data_path", "/a"));
  EXPECT_FALSE(paths->SetPath("data_path", "/b")) << "a second store replaces and says so";
  ASSERT_TRUE(paths->GetPath("data_path", out));
  EXPECT_EQ(out, "/b");
  EXPECT_FALSE(paths->GetPath("Data_path", out)) << "names are case-sensitive";
  EXPECT_STREQ(paths->GetName(), "path_service");
  EXPECT_EQ(paths->GetVersion(), 0x01000000u);
}

TEST(PathServiceTest, CreateRegistersOnce) {
  zvt::ServiceRegistry registry;
  // The registry must hand back the very object the factory returned, compared as IService
  // pointers because GetService returns the interface type.
  RefPtr<PathServiceImpl> first = CreatePathService(&registry);
  ASSERT_TRUE(first);
  EXPECT_EQ(registry.GetService("path_service").get(), static_cast<IService*>(first.get()));
  EXPECT_FALSE(CreatePathService(&registry)) << "a second call creates nothing";
}

// The LogFunction writes through the process logger, pointed at a private directory here.
class LogFunctionTest : public ::testing::Test {
 protected:
  // The log path is process-wide, so TearDown clears it and later tests do not keep writing under
  // this fixture's directory.
  void SetUp() override { zvt::CLogMessage::SetLogAbsolutePath(dir_ / "log"); }
  void TearDown() override { zvt::CLogMessage::SetLogAbsolutePath(""); }

  // LogServiceImpl::Log takes a pointer to a va_list; passing nullptr instead makes it write the
  // format text as it stands.
  static void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogServiceImpl::Log(4, "file", 1, format, &args);
    va_end(args);
  }
  // The message part of every line written so far ("... <message>").
  std::vector<std::string> Messages() {
    // Flushing first puts buffered lines in the file before it is read; reading stops at 1 << 24
    // bytes.
    zvt::CLogMessage::GetInstance()->Flush();
    std::string text;
    zvt::CFileUtil::ReadFullFile(zvt::CLogMessage::GetInstance()->CurrentLogFile(), text, 1 << 24);
    std::vector<std::string> lines = zvt::CStringUtil::stringSplit(text, "\n", false);
    // A file ending in a newline splits into a trailing empty piece, which would otherwise count
    // as a blank line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (std::string& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows line ends
    }
    return lines;
  }

  orvane_test::TempDir dir_{"log_function"};
};

// Traced: 4095 a's fit, 4096 b's and 8192 b's are too long, and "" formats to nothing, so exactly
// one line remains.
TEST_F(LogFunctionTest, MessagesOf4096CharactersOrMoreAreDroppedWhole) {
  const std::string fits(4095, 'a');
  const std::string too_long(4096, 'b');
  Log("%s", fits.c_str());
  Log("%s", too_long.c_str());
  Log("%s%s", too_long.c_str(), too_long.c_str());
  Log("%s", "");  // formats to nothing: not worth a line
  const std::vector<std::string> lines = Messages();
  ASSERT_EQ(lines.size(), 1u);
  // The line must be longer than the message, because of the prefix before it, and must end with
  // all 4095 a's.
  EXPECT_TRUE(lines[0].size() > fits.size() &&
              lines[0].compare(lines[0].size() - fits.size(), fits.size(), fits) == 0);
}

TEST_F(LogFunctionTest, LiteralTextIsNotFormatted) {
  LogServiceImpl::Log(4, "file", 1, "count %d of %s", nullptr);
  // Unlike the formatted empty string in the previous test, an empty literal still writes a line,
  // so three lines are expected here.
  LogServiceImpl::Log(4, "file", 1, "", nullptr);  // an empty literal is an empty line
  Log("count %d", 7);
  const std::vector<std::string> lines = Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("count %d of %s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("count 7"), std::string::npos) << lines[2];
  RefPtr<LogServiceImpl> service(new LogServiceImpl());
  EXPECT_TRUE(service->SetLevel(-3));
  EXPECT_TRUE(service->SetLevel(4));
}

TEST(ServiceLogTest, CallBeforeRegistrationSwitchesLoggingOffForGood) {
  zvt::ServiceRegistry registry;
  orvane::SetServiceLogRegistry(&registry);
  RecordingLogService::Clear();

  // This call finds no log service and caches that result, so the registration just after it is
  // never seen.
  ServiceLogText(orvane::kLogInfo, "t", 1, "too early");
  ASSERT_EQ(registry.RegisterService(RefPtr<IService>(new RecordingLogService())), 0);
  ServiceLogText(orvane::kLogInfo, "t", 2, "after registration");
  EXPECT_TRUE(RecordingLogService::Lines().empty()) << "the none marker is never cleared";

  // Passing the same registry again still resets the cached lookup.
  orvane::SetServiceLogRegistry(&registry);  // forgets the marker, looks again
  ServiceLog(orvane::kLogWarning, "t", 3, "value %d", 5);
  ServiceLogText(orvane::kLogInfo, "t", 4, "literal %d");
  // Count's first argument matches the source line passed to the call; ServiceLog formats its
  // arguments, while ServiceLogText keeps "%d" as text.
  EXPECT_EQ(RecordingLogService::Count(3, "value 5"), 1);
  EXPECT_EQ(RecordingLogService::Count(4, "literal %d"), 1);
  // The registry is a local, so the global pointer is reset before it goes out of scope.
  orvane::SetServiceLogRegistry(nullptr);
}

TEST(ServiceLogDeathTest, AbortLogsTheFailedCondition) {
  // The threadsafe style runs the death statement in a freshly started copy of the test program,
  // not a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecordingLogService::Install();
        ORVANE_SERVICE_CHECK(1 + 1 == 3 && 100 % 7, "src/example");
      },
      "abort file:src/example line:.* content:1 \\+ 1 == 3 && 100 % 7");
}

}  // namespace
