// CIpcServiceImpl against a fake IPC client library: envelopes, registration tables and their
// replay, the disconnect notice, the reconnect attempts, Init.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "config_service_impl.h"
#include "fixtures/recording_log_service.h"
#include "ipc_service_impl.h"
#include "map_config.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/ipc_frame.h"
#include "zvt/ipc_server.h"
#include "zvt/service_registry.h"
#include "zvt/timer_loop.h"

namespace {

using Strings = std::vector<std::string>;
// An upper bound for waits that end as soon as their condition holds: generous, so that a
// sanitizer build on a loaded machine is not mistaken for a fault.
constexpr auto kWaitLimit = std::chrono::seconds(60);
const std::string kFirst = CIpcServiceImpl::kFirstServerName;
const std::string kSecond = CIpcServiceImpl::kSecondServerName;

using orvane_test::LogLine;
using orvane_test::RecordingLogService;

Strings LinesAt(int32_t level) {
  Strings texts;
  for (const LogLine& line : RecordingLogService::Lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

// Stands in for the IPC client library: records every call and answers as told.
class FakeIpcLibrary {
 public:
  IpcClientApi Api() {
    IpcClientApi api;
    api.set_log_callback = [this](IpcLogCallback callback) {
      Call("set_log_callback");
      log_callback = callback;
    };
    api.init_client = [this](const IpcClientConfig* config) {
      Call("init_client");
      config_copy = *config;
      config_name.assign(config->client_name, config->client_name_len);
      return init_result;
    };
    api.connect_server = [this](const char* name) {
      Call(std::string("connect:") + name);
      const auto result = connect_results.find(name);
      return result == connect_results.end() ? kIpcConnectFailed : result->second;
    };
    api.need_connect = [this] { return need_connect; };
    api.send_data = [this](const char* data, int len) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.emplace_back(data, len);
      return send_result;
    };
    api.reg_data = [this](const char* data, int len) {
      std::lock_guard<std::mutex> lock(mutex_);
      regs_.emplace_back(data, len);
      return reg_result;
    };
    api.free_client = [this] { Call("free_client"); };
    return api;
  }

  Strings Calls() { return Copy(calls_); }
  Strings Sent() { return Copy(sent_); }
  Strings Regs() { return Copy(regs_); }
  void ClearRegs() {
    std::lock_guard<std::mutex> lock(mutex_);
    regs_.clear();
  }
  size_t CountCalls(const std::string& call) {
    size_t count = 0;
    for (const std::string& c : Calls()) count += c == call;
    return count;
  }

  // Answers; set before the calls that read them.
  int init_result = 0;
  std::map<std::string, int> connect_results;  // by server name; others fail
  bool need_connect = true;
  int send_result = 0;
  int reg_result = 0;
  // What the service handed over.
  IpcLogCallback log_callback = nullptr;
  IpcClientConfig config_copy{};
  std::string config_name;

 private:
  void Call(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  Strings Copy(const Strings& strings) {
    std::lock_guard<std::mutex> lock(mutex_);
    return strings;
  }

  std::mutex mutex_;
  Strings calls_;
  Strings sent_;
  Strings regs_;
};

// Records what the dispatcher delivers as "<type>:<data as compact JSON>".
class RecordingHandler final : public IIpcMsgHandler {
 public:
  bool OnIpcMessage(const std::string& type, const std::string&) override {
    ADD_FAILURE() << "the text slot must not be called (" << type << ")";
    return false;
  }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value& data) override {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    data.Accept(writer);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(type + ":" + buffer.GetString());
    changed_.notify_all();
    return true;
  }
  // Waits (bounded) for a message of `type`; returns everything seen up to then.
  Strings WaitFor(const std::string& type) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWaitLimit, [&] {
      for (const std::string& s : seen_) {
        if (s.compare(0, type.size() + 1, type + ":") == 0) return true;
      }
      return false;
    });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Strings seen_;
};

class LogServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RecordingLogService::Install()); }
  void TearDown() override { RecordingLogService::Uninstall(); }
};

class IpcServiceTest : public LogServiceFixture {
 protected:
  void SetUp() override {
    LogServiceFixture::SetUp();
    service_ = new CIpcServiceImpl(Options());
  }
  void TearDown() override {
    service_ = nullptr;  // before the fake it calls goes away
    LogServiceFixture::TearDown();
  }

  IpcServiceOptions Options() {
    IpcServiceOptions options;
    options.api = fake_.Api();
    options.terminate = [this] { ++terminations_; };
    options.dispatcher.pass_pause_ms = 1;
    return options;
  }

  FakeIpcLibrary fake_;
  std::atomic<int> terminations_{0};
  RefPtr<CIpcServiceImpl> service_;
};

TEST_F(IpcServiceTest, BuildsEnvelopes) {
  using Extra = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string type;
    std::string data;
    bool raw_msg;
    std::optional<Extra> extra;  // set: SendIpcMsgEx
    std::string expected;
  };
  const Case cases[] = {
      {"JSON data",
       "t",
       R"( {"a" : [1, "x"]} )",
       false,
       {},
       R"({"type":"t","data":{"a":[1,"x"]}})"},
      {"nested values re-written compactly, numbers as written",
       "t",
       "{\"n\": null, \"d\": -1.5e3, \"b\": [true, false, {}], \"s\": \"\\u00e9\\n\\\"\"}",
       false,
       {},
       "{\"type\":\"t\",\"data\":{\"n\":null,\"d\":-1.5e3,\"b\":[true,false,{}],"
       "\"s\":\"\xC3\xA9\\n\\\"\"}}"},
      {"data not JSON", "t", "not json", false, {}, R"({"type":"t"})"},
      {"data JSON with trailing text", "t", "{} x", false, {}, R"({"type":"t"})"},
      {"data not JSON, raw", "t", "not json", true, {}, R"({"type":"t","raw_msg":true})"},
      {"data null", "t", "null", false, {}, R"({"type":"t"})"},
      {"data a string", "t", R"("s")", false, {}, R"({"type":"t","data":"s"})"},
      {"byte-order mark, raw",
       "t",
       "\xEF\xBB\xBF[1,2]",
       true,
       {},
       R"({"type":"t","data":[1,2],"raw_msg":true})"},
      {"type escaped", "a\"b", "{}", false, {}, R"({"type":"a\"b","data":{}})"},
      {"ex, empty object", "t", "{}", false, Extra{}, R"({"type":"t","data":"{}"})"},
      {"ex, one extra", "t", "{}", false, Extra{{"k", "v"}}, R"({"type":"t","data":"{}","k":"v"})"},
      {"ex, raw, extras in key order", "t", "x", true, Extra{{"b", "2"}, {"a", "1"}},
       R"({"type":"t","data":"x","raw_msg":true,"a":"1","b":"2"})"},
      {"ex, extra named like a member", "t", "", false, Extra{{"type", "u"}},
       R"({"type":"t","data":"","type":"u"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.Sent().size();
    const bool sent = c.extra ? service_->SendIpcMsgEx(c.type, c.data, *c.extra, c.raw_msg)
                              : service_->SendIpcMsg(c.type, c.data, c.raw_msg);
    EXPECT_TRUE(sent);
    const Strings all = fake_.Sent();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), c.expected);
  }

  fake_.send_result = kIpcNotConnected;
  EXPECT_FALSE(service_->SendIpcMsg("t", "{}", false));
  EXPECT_FALSE(service_->SendIpcMsgEx("t", "{}", {}, false));
}

// Nested arrays `levels` deep.
std::string NestedArrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// What SendIpcMsg and SendIpcMsgEx send is what the agent's side accepts: the data text passes
// the same checks as the agent's messages (with one level kept for the envelope), numbers go
// out exactly as the plugin wrote them, and an envelope that cannot travel whole is not sent.
TEST_F(IpcServiceTest, SendsOnlyWhatAPeerAccepts) {
  using Extra = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string type;
    std::string data;
    std::optional<Extra> extra;  // set: SendIpcMsgEx
    size_t max_envelope;
    std::string expected;  // the envelope sent; empty: nothing sent, false returned
    std::string logged;    // the start of the line logged; empty: none
  };
  const size_t kFrame = zvt::kIpcMaxPayloadSize;
  const std::string left_out = R"({"type":"t"})";
  const std::string warning = "SendIpcMsg t: data left out (";
  const Case cases[] = {
    {"100000 levels", "t", NestedArrays(100000), {}, kFrame, left_out, warning},
    {"511 levels: 512 with the envelope",
     "t",
     NestedArrays(511),
     {},
     kFrame,
     R"({"type":"t","data":)" + NestedArrays(511) + "}",
     ""},
    {"512 levels", "t", NestedArrays(512), {}, kFrame, left_out, warning},
    {"NUL then garbage", "t", std::string("{}\0garbage", 10), {}, kFrame, left_out, warning},
#if defined(_WIN32)
    // Text in the ANSI code page is converted: 0xFF is "y with diaeresis" in 1252.
    {"byte FF", "t", "[\"\xFF\"]", {}, kFrame, "{\"type\":\"t\",\"data\":[\"\xC3\xBF\"]}", ""},
#else
    {"byte FF", "t", "[\"\xFF\"]", {}, kFrame, left_out, warning},
#endif
    {"escaped lone low surrogate", "t", R"(["\udc00"])", {}, kFrame, left_out, warning},
    {"high surrogate without a low one", "t", R"(["\ud800x"])", {}, kFrame, left_out, warning},
    {"number rounded up to infinity", "t", "17976931348623159e292", {}, kFrame, left_out, warning},
    {"400 digits", "t", "1" + std::string(400, '0'), {}, kFrame, left_out, warning},
    {"1e400", "t", "[1e400]", {}, kFrame, left_out, warning},
    {"exact numbers as written",
     "t",
     R"({"id":0.30000000000000004,"n":9007199254740993,"e":1e-7,"z":-0.0,"m":1.7976931348623157e308})",
     {},
     kFrame,
     R"({"type":"t","data":{"id":0.30000000000000004,"n":9007199254740993,"e":1e-7,"z":-0.0,"m":1.7976931348623157e308}})",
     ""},
    {"type not UTF-8", "t\xFF", "{}", {}, kFrame, "", "SendIpcMsg: refused, the type is not UTF-8"},
    {"data larger than a frame",
     "t",
     std::string(65, ' ') + "1",
     {},
     64,
     "",
     "SendIpcMsg t: refused, 66 bytes of data"},
    {"envelope larger than a frame",
     "t",
     R"(")" + std::string(50, 'x') + R"(")",
     {},
     64,
     "",
     "Send t: refused, the envelope of 72 bytes is larger than a frame (64)"},
    {"envelope exactly a frame",
     "t",
     R"(")" + std::string(42, 'x') + R"(")",
     {},
     64,
     R"({"type":"t","data":")" + std::string(42, 'x') + R"("})",
     ""},
    {"ex, escaping makes it larger than a frame", "t", std::string(30, '\n'), Extra{}, 64, "",
     "Send t: refused, the envelope of 82 bytes"},
    {"ex, extra value not UTF-8", "t", "{}", Extra{{"k", "\xC0\xAF"}}, kFrame, "",
     "SendIpcMsgEx t: refused, a text is not UTF-8"},
    {"ex, texts larger than a frame", "t", std::string(40, 'x'), Extra{{"k", std::string(30, 'v')}},
     64, "", "SendIpcMsgEx t: refused, 72 bytes of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    FakeIpcLibrary fake;
    IpcServiceOptions options = Options();
    options.api = fake.Api();
    options.max_envelope_size = c.max_envelope;
    RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));

    const bool sent = c.extra ? service->SendIpcMsgEx(c.type, c.data, *c.extra, false)
                              : service->SendIpcMsg(c.type, c.data, false);

    EXPECT_EQ(sent, !c.expected.empty());
    EXPECT_EQ(fake.Sent(), c.expected.empty() ? Strings{} : Strings{c.expected});
    std::vector<std::string> lines;
    for (const orvane_test::LogLine& line : RecordingLogService::Lines()) {
      if (line.level <= orvane::kLogWarning) lines.push_back(line.text);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    }
  }
}

// Envelopes are built in a buffer that a thread keeps between messages: one message never
// carries bytes of another, whatever their sizes and order, and a send made from inside
// another (here from the library's send itself) does not overwrite the outer envelope.
TEST_F(IpcServiceTest, ConsecutiveAndNestedSendsKeepTheirOwnEnvelopes) {
  const std::string large = R"({"fill":")" + std::string(100000, 'x') + R"("})";
  for (const std::string& data : {large, std::string("[1]"), large, std::string("not json")}) {
    ASSERT_TRUE(service_->SendIpcMsg("t", data, false));
  }
  EXPECT_EQ(fake_.Sent(),
            (Strings{R"({"type":"t","data":)" + large + "}", R"({"type":"t","data":[1]})",
                     R"({"type":"t","data":)" + large + "}", R"({"type":"t"})"}));

  IpcServiceOptions options = Options();
  Strings sent;
  CIpcServiceImpl* service = nullptr;
  options.api.send_data = [&](const char* data, int len) {
    if (sent.empty()) {
      // Recorded first: the inner envelope.
      sent.emplace_back("nested:");
      EXPECT_TRUE(service->SendIpcMsg("inner", R"({"b":2})", false));
    }
    sent.emplace_back(data, static_cast<size_t>(len));
    return 0;
  };
  RefPtr<CIpcServiceImpl> owner(new CIpcServiceImpl(options));
  service = owner.get();
  ASSERT_TRUE(service->SendIpcMsg("outer", R"({"a":1})", true));
  EXPECT_EQ(sent, (Strings{"nested:", R"({"type":"inner","data":{"b":2}})",
                           R"({"type":"outer","data":{"a":1},"raw_msg":true})"}));
}

// Data that is not UTF-8 is taken to be in the locale's charset, converted, and then checked.
TEST_F(IpcServiceTest, DataInTheLocaleCharsetIsConvertedBeforeTheCheck) {
#if defined(_WIN32)
  // On Windows the local charset is the ANSI code page, whatever the C locale names (Wine
  // takes it from the host's locale: 1252 for English and C).
  if (GetACP() != 1252) GTEST_SKIP() << "no expected text for code page " << GetACP();
  const bool sent = service_->SendIpcMsg("t", "[\"caf\xE9\"]", false);
#else
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr) {
    GTEST_SKIP() << "no ISO-8859-1 locale installed";
  }
  const bool sent = service_->SendIpcMsg("t", "[\"caf\xE9\"]", false);
  std::setlocale(LC_CTYPE, saved.c_str());
#endif
  EXPECT_TRUE(sent);
  EXPECT_EQ(fake_.Sent(), Strings{"{\"type\":\"t\",\"data\":[\"caf\xC3\xA9\"]}"});
}

TEST_F(IpcServiceTest, SendsRegistrationRequests) {
  EXPECT_TRUE(service_->RegIpcMsg({"b", "a"}, {"c"}, false, 5));
  EXPECT_TRUE(service_->RegIpcMsg({"n"}, {}, true, -1));
  EXPECT_TRUE(service_->RegIpcMsg({}, {"z"}, true, 0));
  EXPECT_TRUE(service_->UnRegIpcMsg({"a"}, {"c"}, false));
  fake_.reg_result = kIpcNotConnected;
  EXPECT_FALSE(service_->RegIpcMsg({"late"}, {}, false, 1));
  EXPECT_FALSE(service_->UnRegIpcMsg({}, {"z"}, true));

  EXPECT_EQ(
      fake_.Regs(),
      (Strings{
          R"({"is_black":false,"is_reg":true,"client_list":["c"],"type_list":["b","a"],"qps":5})",
          R"({"is_black":true,"is_reg":true,"client_list":[],"type_list":["n"]})",
          R"({"is_black":true,"is_reg":true,"client_list":["z"],"type_list":[],"qps":0})",
          R"({"is_black":false,"is_reg":false,"client_list":["c"],"type_list":["a"]})",
          R"({"is_black":false,"is_reg":true,"client_list":[],"type_list":["late"],"qps":1})",
          R"({"is_black":true,"is_reg":false,"client_list":["z"],"type_list":[]})",
      }));
}

TEST_F(IpcServiceTest, ReplaysBothTablesOnConnectGroupedByQps) {
  service_->RegIpcMsg({"t5b", "t5a"}, {}, false, 5);
  service_->RegIpcMsg({}, {"c5"}, false, 5);
  service_->RegIpcMsg({"t2"}, {}, false, 2);
  service_->RegIpcMsg({"shared"}, {}, false, 9);
  service_->RegIpcMsg({}, {"shared"}, false, 7);  // same text: one entry, now a client at 7
  service_->RegIpcMsg({"gone"}, {}, false, 1);
  service_->UnRegIpcMsg({"gone"}, {}, false);
  service_->RegIpcMsg({}, {"protocol_ipc_client"}, false, 3);
  fake_.reg_result = kIpcNotConnected;  // refused, still kept for the replay
  service_->RegIpcMsg({"neg"}, {}, true, -4);
  fake_.reg_result = kIpcOk;
  fake_.ClearRegs();

  service_->OnIpcConnected();
  const Strings replay = {
      R"({"is_black":true,"is_reg":true,"client_list":[],"type_list":["neg"]})",
      R"({"is_black":false,"is_reg":true,"client_list":[],"type_list":["t2"],"qps":2})",
      R"({"is_black":false,"is_reg":true,"client_list":["protocol_ipc_client"],"type_list":[],"qps":3})",
      R"({"is_black":false,"is_reg":true,"client_list":["c5"],"type_list":["t5a","t5b"],"qps":5})",
      R"({"is_black":false,"is_reg":true,"client_list":["shared"],"type_list":[],"qps":7})",
      R"({"is_black":false,"is_reg":false,"client_list":["protocol_ipc_client"],"type_list":[]})",
  };
  EXPECT_EQ(fake_.Regs(), replay);
  EXPECT_EQ(LinesAt(orvane::kLogInfo), Strings{"morvik connected"});

  // Already connected: nothing happens.
  service_->OnIpcConnected();
  EXPECT_EQ(fake_.Regs().size(), replay.size());

  // After a reconnect the same tables come back, without the client unregistered above.
  service_->OnIpcDisconnected();
  fake_.ClearRegs();
  service_->OnIpcConnected();
  Strings again = replay;
  again.erase(again.begin() + 2);
  EXPECT_EQ(fake_.Regs(), again);
}

TEST_F(IpcServiceTest, RefusedReplayRequestIsLoggedAndTheReplayGoesOn) {
  service_->RegIpcMsg({"a"}, {}, true, 1);
  service_->RegIpcMsg({"b"}, {}, false, 1);
  service_->RegIpcMsg({"c"}, {}, false, 2);
  fake_.ClearRegs();
  fake_.reg_result = kIpcSendFailed;

  service_->OnIpcConnected();
  EXPECT_EQ(fake_.Regs().size(), 4u);  // three groups and the unregistration
  EXPECT_EQ(LinesAt(orvane::kLogError),
            Strings(3, "CIpcServiceImpl::RegIpcMsgOnConnected RegIpcMsgPri failed!"));
}

TEST_F(IpcServiceTest, EmptyNameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const expected = "abort file:src/ipc_service_impl line:.* content:it->size\\(\\) > 0";
  EXPECT_DEATH(service_->RegIpcMsg({"ok"}, {""}, false, 1), expected);
  EXPECT_DEATH(service_->UnRegIpcMsg({""}, {}, true), expected);
}

TEST_F(IpcServiceTest, QueuesTheDisconnectNoticeOnlyWhenConnected) {
  RecordingHandler handler;
  service_->AddMsgHandler(&handler);
  ASSERT_TRUE(service_->Init("client"));

  // Not connected yet: no notice; the marker proves the queue was drained past that point.
  service_->OnIpcDisconnected();
  const std::string marker = R"({"type":"marker","data":{}})";
  service_->PushRecvData((marker + "trailing bytes not copied").c_str(),
                         static_cast<int>(marker.size()));
  EXPECT_EQ(handler.WaitFor("marker"), Strings{"marker:{}"});

  service_->OnIpcConnected();
  service_->OnIpcDisconnected();
  service_->OnIpcDisconnected();  // already disconnected: nothing more
  const std::string end = R"({"type":"end","data":"{}"})";
  service_->OnIpcRecv(end.c_str(), static_cast<int>(end.size()));
  EXPECT_EQ(handler.WaitFor("end"),
            (Strings{"marker:{}", R"(IPC_DISCONNECT:{"ipc_state":"disconnect"})", "end:{}"}));
  Strings info = LinesAt(orvane::kLogInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "morvik disconnected."), 1);
}

TEST_F(IpcServiceTest, ConnectTriesBothServerNamesInOrder) {
  struct Case {
    std::map<std::string, int> results;
    Strings expected_calls;
    bool expected;
    const char* expected_line;
  };
  const Case cases[] = {
      {{{kFirst, 0}}, {"connect:" + kFirst}, true, "Connect Morvik ipc server return state is 0"},
      {{{kSecond, 0}},
       {"connect:" + kFirst, "connect:" + kSecond},
       true,
       "Connect Morvik ipc server return state is 0"},
      {{{kFirst, kIpcConnectFailed}, {kSecond, kIpcServerNotTrusted}},
       {"connect:" + kFirst, "connect:" + kSecond},
       false,
       "Connect Morvik ipc server return state is -5"},
  };
  for (const Case& c : cases) {
    FakeIpcLibrary fake;
    fake.connect_results = c.results;
    IpcServiceOptions options = Options();
    options.api = fake.Api();
    RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));
    RecordingLogService::Clear();

    EXPECT_EQ(service->Connect(), c.expected);
    EXPECT_EQ(fake.Calls(), c.expected_calls);
    EXPECT_EQ(LinesAt(orvane::kLogInfo), Strings{c.expected_line});
    service = nullptr;
  }
}

TEST_F(IpcServiceTest, EndsTheProcessOnTheTickAfterTheLastAttempt) {
  ASSERT_TRUE(service_->Init("client"));
  const uint64_t timer = service_->ReconnectTimerIdForTesting();
  ASSERT_NE(timer, 0u);
  const std::string first_connect = "connect:" + kFirst;

  // Ticks that need no connect do not count.
  service_->OnTimer(timer + 1);
  fake_.need_connect = false;
  service_->OnTimer(timer);
  fake_.need_connect = true;
  EXPECT_EQ(fake_.CountCalls(first_connect), 0u);

  for (int tick = 0; tick < 10; ++tick) service_->OnTimer(timer);
  service_->OnIpcConnected();  // resets the attempts
  service_->OnTimer(timer);    // connected: nothing to do
  EXPECT_EQ(fake_.CountCalls(first_connect), 10u);
  service_->OnIpcDisconnected();

  RecordingLogService::Clear();
  for (int tick = 0; tick < 30; ++tick) service_->OnTimer(timer);
  EXPECT_EQ(fake_.CountCalls(first_connect), 40u);
  EXPECT_EQ(terminations_.load(), 0);

  service_->OnTimer(timer);
  EXPECT_EQ(terminations_.load(), 1);
  EXPECT_EQ(fake_.CountCalls(first_connect), 40u) << "the last tick connects no more";
  const Strings warnings = LinesAt(orvane::kLogWarning);
  ASSERT_EQ(warnings.size(), 32u);
  EXPECT_EQ(warnings.front(), "try connect morvik...");
  EXPECT_EQ(warnings.back(), "try connec maxcnt:exit");
}

TEST_F(IpcServiceTest, InitHandsTheLibraryItsConfigurationAndStartsOneTimer) {
  fake_.init_result = kIpcInvalidArgument;
  EXPECT_FALSE(service_->Init("NimbraDetct"));
  EXPECT_EQ(fake_.Calls(), (Strings{"set_log_callback", "init_client"}));
  EXPECT_NE(fake_.log_callback, nullptr);
  // Packed fields are copied out before the comparisons bind references to them.
  EXPECT_EQ(static_cast<size_t>(fake_.config_copy.size), sizeof(IpcClientConfig));
  EXPECT_EQ(static_cast<uint32_t>(fake_.config_copy.reserved), 0u);
  EXPECT_EQ(fake_.config_name, "NimbraDetct");
  EXPECT_TRUE(fake_.config_copy.on_recv != nullptr);
  EXPECT_TRUE(fake_.config_copy.on_connected != nullptr);
  EXPECT_TRUE(fake_.config_copy.on_disconnected != nullptr);
  const Strings info = LinesAt(orvane::kLogInfo);  // beside the dispatcher thread's own lines
  EXPECT_EQ(std::count(info.begin(), info.end(), "Ipc init: -2"), 1);
  const uint64_t timer = service_->ReconnectTimerIdForTesting();
  EXPECT_NE(timer, 0u) << "the timer runs even when the library refused";

  fake_.init_result = kIpcOk;
  EXPECT_TRUE(service_->Init("NimbraDetct"));
  EXPECT_EQ(service_->ReconnectTimerIdForTesting(), timer);
}

TEST_F(IpcServiceTest, InitFailsWithoutLibraryCallsWhenTheDispatcherCannotStart) {
  IpcServiceOptions options = Options();
  options.start_dispatcher = [](CIpcMsgHandlerMgr&) { return false; };
  RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));
  EXPECT_FALSE(service->Init("client"));
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(service->ReconnectTimerIdForTesting(), 0u);
}

// The whole path on the real timer loop, with a 1 ms period and 2 attempts.
TEST_F(IpcServiceTest, ReconnectTimerRunsOnTheTimerLoop) {
  IpcServiceOptions options = Options();
  options.reconnect_period_ms = 1;
  options.max_reconnect_attempts = 2;
  options.terminate = [this] {
    ++terminations_;
    zvt::CTimerLoop::quit();
  };
  RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));
  ASSERT_TRUE(service->Init("client"));

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {  // a broken timer fails the test instead of hanging it
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, kWaitLimit, [&] { return done; })) zvt::CTimerLoop::quit();
  });
  zvt::CTimerLoop::exec();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  service = nullptr;

  EXPECT_EQ(terminations_.load(), 1);
  EXPECT_EQ(fake_.CountCalls("connect:" + kFirst), 2u);
  EXPECT_EQ(fake_.CountCalls("connect:" + kSecond), 2u);
}

TEST_F(IpcServiceTest, LibraryLogLinesAreLoggedLiterally) {
  service_->OnIpcLog("100% sent, %d left");
  EXPECT_EQ(LinesAt(orvane::kLogInfo), Strings{"100% sent, %d left"});
}

TEST_F(IpcServiceTest, RegistersTheProcessInstanceOnce) {
  zvt::ServiceRegistry own;
  ServiceProvider* registry = &own;
  CIpcServiceImpl* instance = CIpcServiceImpl::GetInstance();
  ASSERT_TRUE(RegisterIpcService(registry));
  EXPECT_EQ(registry->GetService(orvane::kIpcServiceName).get(), instance);
  EXPECT_TRUE(RegisterIpcService(registry));
  EXPECT_EQ(registry->GetService(orvane::kIpcServiceName).get(), instance);

  // The registry's reference going away must not delete the static object.
  EXPECT_EQ(registry->UnregisterService(orvane::kIpcServiceName), 0);
  EXPECT_EQ(CIpcServiceImpl::GetInstance(), instance);
  EXPECT_STREQ(instance->GetName(), "ipc_service");
  EXPECT_TRUE(RegisterIpcService(registry));
  registry->UnregisterService(orvane::kIpcServiceName);
}

// What a real server of the IPC library sees, as "hello:<name>", "data:<payload>",
// "reg:<payload>" and "disconnect".
class ServerRecorder final : public zvt::IpcServerHandler {
 public:
  void OnHello(zvt::IpcConnectionId id, const std::string& client_name) override {
    connection = id;
    events.push_back("hello:" + client_name);
  }
  void OnFrame(zvt::IpcConnectionId, zvt::IpcFrameKind kind, std::string_view payload) override {
    events.push_back((kind == zvt::IpcFrameKind::kRegister ? "reg:" : "data:") +
                     std::string(payload));
  }
  void OnDisconnect(zvt::IpcConnectionId, const std::string&, const std::string&) override {
    events.push_back("disconnect");
  }

  zvt::IpcConnectionId connection = 0;
  Strings events;
};

void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

TEST(IpcReconnectPeriodTest, ParsesWholeMillisecondsInRange) {
  struct Case {
    const char* text;
    bool taken;
    uint32_t ms;  // what `ms` holds afterwards (7 = left unchanged)
  };
  for (const Case& c : {Case{"50", true, 50}, Case{"100", true, 100}, Case{"600000", true, 600000},
                        Case{"000250", true, 250}, Case{"49", false, 7}, Case{"600001", false, 7},
                        Case{"99999999999", false, 7}, Case{"", false, 7}, Case{"-100", false, 7},
                        Case{"+100", false, 7}, Case{" 100", false, 7}, Case{"100ms", false, 7},
                        Case{"1e3", false, 7}, Case{nullptr, false, 7}}) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    uint32_t ms = 7;
    EXPECT_EQ(ParseReconnectPeriod(c.text, ms), c.taken);
    EXPECT_EQ(ms, c.ms);
  }
}

// The host's options take the variable when it is valid; a rejected value keeps the 10 s
// period and costs one warning line at Init.
TEST_F(IpcServiceTest, HostOptionsTakeTheReconnectPeriodFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint32_t period_ms;
    bool warned;
  };
  for (const Case& c : {Case{nullptr, 10000, false}, Case{"120", 120, false},
                        Case{"10", 10000, true}, Case{"fast", 10000, true}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    SetEnvironment(IpcServiceOptions::kReconnectVariable, c.value);
    IpcServiceOptions options = IpcServiceOptions::ForHost();
    EXPECT_EQ(options.reconnect_period_ms, c.period_ms);
    EXPECT_EQ(options.rejected_reconnect_period.empty(), !c.warned);

    RecordingLogService::Clear();
    options.api = fake_.Api();
    options.terminate = [] {};
    RefPtr<CIpcServiceImpl> service(new CIpcServiceImpl(options));
    ASSERT_TRUE(service->Init("client"));
    size_t warnings = 0;
    for (const std::string& line : LinesAt(orvane::kLogWarning)) {
      warnings += line.find(IpcServiceOptions::kReconnectVariable) != std::string::npos;
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
  SetEnvironment(IpcServiceOptions::kReconnectVariable, nullptr);
}

// Polls `server` on this thread until `events` holds `count` entries (bounded).
bool PollUntil(zvt::IpcServer& server, const ServerRecorder& recorder, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (recorder.events.size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server.PollOnce(20);
  }
  return true;
}

// The process's instance over the real client library, against the library's own server:
// the callbacks given to the library reach the instance, the replay runs on connect, and
// messages travel both ways. Runs last: it leaves the process's instance initialised.
TEST_F(IpcServiceTest, ProcessInstanceTalksToARealServer) {
  namespace fs = std::filesystem;
  const fs::path directory = fs::temp_directory_path() /
                             ("orvane-ipc-service-test-" + std::to_string(std::random_device()()));
  fs::create_directory(directory);
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  SetEnvironment("ORVANE_IPC_DIR", directory.string().c_str());
  ServerRecorder recorder;
  {
    zvt::IpcServer server(&recorder);
    std::string error;
    ASSERT_TRUE(server.Listen(directory.string(), kFirst, &error)) << error;

    CIpcServiceImpl* ipc = CIpcServiceImpl::GetInstance();
    EXPECT_FALSE(ipc->RegIpcMsg({"probe"}, {}, false, 4)) << "no library yet; kept for replay";
    RecordingHandler handler;
    const uint64_t handler_id = ipc->AddMsgHandler(&handler);
    ASSERT_TRUE(ipc->Init("ipc_service_test"));
    ASSERT_TRUE(ipc->Connect());
    ASSERT_TRUE(PollUntil(server, recorder, 3));
    EXPECT_EQ(
        recorder.events,
        (Strings{
            "hello:ipc_service_test",
            R"(reg:{"is_black":false,"is_reg":true,"client_list":[],"type_list":["probe"],"qps":4})",
            R"(reg:{"is_black":false,"is_reg":false,"client_list":["protocol_ipc_client"],"type_list":[]})",
        }));

    ASSERT_TRUE(ipc->SendIpcMsg("t", R"({"a":1})", true));
    ASSERT_TRUE(PollUntil(server, recorder, 4));
    EXPECT_EQ(recorder.events.back(), R"(data:{"type":"t","data":{"a":1},"raw_msg":true})");

    const std::string to_client = R"({"type":"probe","data":"{\"x\":1}"})";
    ASSERT_TRUE(server.Send(recorder.connection, to_client.data(), to_client.size()));
    EXPECT_EQ(handler.WaitFor("probe").back(), R"(probe:{"x":1})");

    server.Drop(recorder.connection, "test");
    EXPECT_EQ(handler.WaitFor("IPC_DISCONNECT").back(),
              R"(IPC_DISCONNECT:{"ipc_state":"disconnect"})");
    ipc->RemoveMsgHandler(handler_id);
  }
  SetEnvironment("ORVANE_IPC_DIR", nullptr);
  fs::remove_all(directory);
}

// Records the types it is offered; holds the dispatcher in its first call until opened.
class GatedHandler final : public IIpcMsgHandler {
 public:
  bool OnIpcMessage(const std::string& type, const std::string&) override {
    ADD_FAILURE() << "the text slot must not be called (" << type << ")";
    return false;
  }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    types_.push_back(type);
    changed_.notify_all();
    changed_.wait_for(lock, kWaitLimit, [&] { return open_; });
    return true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) for a message of `type`; returns the types seen up to then.
  Strings WaitFor(const std::string& type) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWaitLimit, [&] {
      return std::find(types_.begin(), types_.end(), type) != types_.end();
    });
    return types_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Strings types_;
  bool open_ = false;
};

// The receive path at the dispatcher's byte bound over the real library: while a handler
// holds the dispatcher, the library's receive thread stops at the bound and the rest waits in
// the server; a connection dropped meanwhile is announced after every message that came
// before it, and the next connect works. Runs after the test above, on the instance it
// initialised.
TEST_F(IpcServiceTest, ReceiveThreadWaitsAtTheBoundAndSurvivesADrop) {
  namespace fs = std::filesystem;
  const fs::path directory = fs::temp_directory_path() /
                             ("orvane-ipc-bound-test-" + std::to_string(std::random_device()()));
  fs::create_directory(directory);
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  SetEnvironment("ORVANE_IPC_DIR", directory.string().c_str());
  ServerRecorder recorder;
  {
    zvt::IpcServer server(&recorder);
    std::string error;
    ASSERT_TRUE(server.Listen(directory.string(), kFirst, &error)) << error;
    CIpcServiceImpl* ipc = CIpcServiceImpl::GetInstance();
    GatedHandler handler;
    const uint64_t handler_id = ipc->AddMsgHandler(&handler);
    ASSERT_TRUE(ipc->Connect());
    ASSERT_TRUE(PollUntil(server, recorder, 1));
    ASSERT_EQ(recorder.events[0], "hello:ipc_service_test");

    // Six messages of 16 MiB: the bound takes four.
    constexpr size_t kBound = IpcMsgHandlerMgrOptions::kMaxHeldBytes;
    constexpr int kMessages = 6;
    const std::string head = R"({"type":"big0","data":{"p":")";
    const std::string tail = R"("}})";
    const size_t size = kBound / 4;
    ASSERT_LE(size, zvt::kIpcMaxPayloadSize);
    std::string message = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    // One at a time, the server polled until the host has taken each of the first four:
    // the server drops a client that leaves more than 64 MiB of its output unread.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (int n = 0; n < kMessages; ++n) {
      message[12] = static_cast<char>('0' + n);
      ASSERT_TRUE(server.Send(recorder.connection, message.data(), message.size())) << n;
      const size_t taken = std::min(n + 1, 4) * size;
      while (ipc->DispatcherHeldBytesForTesting() < taken &&
             std::chrono::steady_clock::now() < deadline) {
        server.PollOnce(20);
      }
    }
    // The receive thread comes to wait with the fifth message; the sixth stays in the server.
    while (ipc->DispatcherWaitingPushesForTesting() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      server.PollOnce(20);
    }
    EXPECT_EQ(ipc->DispatcherWaitingPushesForTesting(), 1U) << "the receive thread did not wait";
    EXPECT_EQ(ipc->DispatcherHeldBytesForTesting(), 4 * size);

    server.Drop(recorder.connection, "test");
    handler.Open();
    const Strings seen = handler.WaitFor("IPC_DISCONNECT");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "IPC_DISCONNECT");
    // The messages before the loss, in order; those the server still held when it dropped the
    // connection are gone with it.
    ASSERT_GE(seen.size(), 5U);
    for (size_t n = 0; n + 1 < seen.size(); ++n) EXPECT_EQ(seen[n], "big" + std::to_string(n));

    ASSERT_TRUE(ipc->Connect());
    const size_t before = recorder.events.size();
    ASSERT_TRUE(PollUntil(server, recorder, before + 1));
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "hello:ipc_service_test"),
              2);
    ipc->RemoveMsgHandler(handler_id);
  }
  SetEnvironment("ORVANE_IPC_DIR", nullptr);
  fs::remove_all(directory);
}

}  // namespace
