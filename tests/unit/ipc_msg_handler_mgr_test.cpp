// CIpcMsgHandlerMgr: envelope parsing, handler order, changes to the table from inside a
// handler, id allocation, and the dispatcher thread's batches.
#include "ipc_msg_handler_mgr.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/recording_log_service.h"
#include "orvane/log_service.h"
#include "service_log.h"
#include "zvt/service_registry.h"
#include "zvt/thread_util.h"

using namespace orvane;  // the program under test

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

using orvane_test::LogLine;
using orvane_test::RecordingLogService;

std::vector<std::string> LinesAt(int32_t level) {
  std::vector<std::string> texts;
  for (const LogLine& line : RecordingLogService::Lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// What the handlers saw, in call order, as "<handler>:<type>:<data as compact JSON>".
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Waits (bounded, so a fault fails instead of hanging) until `count` entries are there.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return entries_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class TestHandler final : public IIpcMsgHandler {
 public:
  using Action = std::function<bool(const std::string& type, const rapidjson::Value& data)>;
  TestHandler(std::string name, Journal* journal, bool consume = false)
      : name_(std::move(name)), journal_(journal), consume_(consume) {}

  // Runs before the handler answers; its result replaces `consume`.
  void set_action(Action action) { action_ = std::move(action); }

  bool OnIpcMessage(const std::string& type, const std::string&) override {
    ADD_FAILURE() << "the text slot must not be called (" << type << ")";
    return false;
  }
  bool OnIpcMessage(const std::string& type, const rapidjson::Value& data) override {
    journal_->Add(name_ + ":" + type + ":" + Compact(data));
    return action_ ? action_(type, data) : consume_;
  }

 private:
  const std::string name_;
  Journal* const journal_;
  const bool consume_;
  Action action_;
};

class IpcMsgHandlerMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RecordingLogService::Install()); }
  void TearDown() override { RecordingLogService::Uninstall(); }

  Journal journal_;
};

TEST_F(IpcMsgHandlerMgrTest, ParsesEnvelopesAndLogsMalformedOnes) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string long_escaped =
      R"({"type":"a\"b\\c\/d","x":"\u0041\u00e9\ud83d\ude00\"","pad":")" + std::string(300, 'p') +
      R"("})";
  struct Case {
    const char* name;
    std::string msg;
    const char* seen;        // what the handler receives as "type:data", null: not called
    const char* error_line;  // the level-2 prefix logged, null: none
    std::string logged_msg;  // how the line quotes the message; empty: as it is
  };
  const Case cases[] = {
      {"object data", R"({"type":"t","data":{"a":1}})", "t:{\"a\":1}", nullptr, {}},
      {"data string holding an object",
       R"({"type":"t","data":"{\"a\":[1,2]}"})",
       "t:{\"a\":[1,2]}",
       nullptr,
       {}},
      {"data string holding a number", R"({"type":"t","data":"7"})", "t:7", nullptr, {}},
      {"other members ignored", R"({"x":0,"type":"t","data":{},"y":[]})", "t:{}", nullptr, {}},
      {"byte-order mark", bom + R"({"type":"t","data":{}})", "t:{}", nullptr, {}},
      {"first two mark bytes",
       "\xEF\xBB"
       R"({"type":"t","data":{}})",
       "t:{}",
       nullptr,
       {}},
      {"mark bytes out of order",
       "\xBB\xEF"
       R"({"type":"t","data":{}})",
       nullptr,
       "CIpcMsgHandlerMgr ipc message format error. msg:", R"(\xBB\xEF{"type":"t","data":{}})"},
      {"not JSON", "hello", nullptr, "CIpcMsgHandlerMgr ipc message format error. msg:", {}},
      {"empty text", "", nullptr, "CIpcMsgHandlerMgr ipc message format error. msg:", {}},
      {"array root",
       R"([{"type":"t","data":{}}])",
       nullptr,
       "CIpcMsgHandlerMgr ipc message format error. msg:",
       {}},
      {"null root", "null", nullptr, "CIpcMsgHandlerMgr ipc message format error. msg:", {}},
      {"type a number",
       R"({"type":1,"data":{}})",
       nullptr,
       "CIpcMsgHandlerMgr field 'type' not found. msg:",
       {}},
      {"type missing",
       R"({"data":{}})",
       nullptr,
       "CIpcMsgHandlerMgr field 'type' not found. msg:",
       {}},
      {"data missing",
       R"({"type":"t"})",
       nullptr,
       "CIpcMsgHandlerMgr field 'data' error. msg:",
       {}},
      {"data a number",
       R"({"type":"t","data":3})",
       nullptr,
       "CIpcMsgHandlerMgr field 'data' error. msg:",
       {}},
      {"data an array",
       R"({"type":"t","data":[]})",
       nullptr,
       "CIpcMsgHandlerMgr field 'data' error. msg:",
       {}},
      {"data string not JSON", R"({"type":"t","data":"{oops"})", nullptr, nullptr, {}},
      // The text is read in place, which unescapes its strings where they stand: the line
      // still quotes the text as it came, cut after its first 256 bytes.
      {"long text with escapes, data missing", long_escaped, nullptr,
       "CIpcMsgHandlerMgr field 'data' error. msg:",
       long_escaped.substr(0, 256) + " ... (" + std::to_string(long_escaped.size()) + " bytes)"},
      {"long text with escapes, not JSON", long_escaped + ",", nullptr,
       "CIpcMsgHandlerMgr ipc message format error. msg:",
       long_escaped.substr(0, 256) + " ... (" + std::to_string(long_escaped.size() + 1) +
           " bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    Journal journal;
    TestHandler handler("h", &journal);
    CIpcMsgHandlerMgr dispatcher;
    dispatcher.AddHandler(&handler);

    dispatcher.DispatchMsg(c.msg);

    const std::vector<std::string> seen = journal.Entries();
    if (c.seen != nullptr) {
      EXPECT_EQ(seen, std::vector<std::string>{std::string("h:") + c.seen});
    } else {
      EXPECT_TRUE(seen.empty());
    }
    const std::vector<std::string> errors = LinesAt(orvane::kLogError);
    if (c.error_line != nullptr) {
      // The whole message text follows the prefix (short texts are quoted whole; bytes that
      // are not UTF-8 as \xHH).
      EXPECT_EQ(errors, std::vector<std::string>{c.error_line +
                                                 (c.logged_msg.empty() ? c.msg : c.logged_msg)});
      EXPECT_TRUE(LinesAt(orvane::kLogInfo).empty());
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(LinesAt(orvane::kLogInfo), std::vector<std::string>{"recvmsg: t"});
    }
  }
}

// Nested objects {"a":{"a":...{}}} `levels` deep.
std::string NestedObjects(size_t levels) {
  std::string text;
  for (size_t i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

// `text` as a JSON string.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The envelope {"type":"t","data":<data>}.
std::string Envelope(const std::string& data) { return R"({"type":"t","data":)" + data + "}"; }

// What the dispatcher lets through from the agent: at most zvt::kMaxJsonDepth levels, exactly
// the bytes received, valid UTF-8, finite numbers, all parsed at full precision. A refused
// message reaches no handler and leaves one bounded line; the dispatcher is never harmed.
TEST_F(IpcMsgHandlerMgrTest, ChecksAgentMessagesAtTheBoundary) {
  using Check = std::function<void(const rapidjson::Value& data)>;
  const std::string format_error = "CIpcMsgHandlerMgr ipc message format error. msg:";
  const std::string data_refused = "CIpcMsgHandlerMgr data text refused (";
  struct Case {
    const char* name;
    std::string msg;
    const char* refused;  // the reason logged, null: delivered
    std::string line;     // the start of the level-2 line when refused
    Check check;          // applied to the delivered data
  };
  auto number_is = [](double expected) {
    return [expected](const rapidjson::Value& data) {
      ASSERT_TRUE(data["n"].IsDouble());
      EXPECT_EQ(data["n"].GetDouble(), expected);
    };
  };
  std::string deep(100000, '[');
  deep.append(100000, ']');
  const Case cases[] = {
      {"100000 levels", Envelope(deep), "nested too deep", format_error, nullptr},
      {"512 levels with the envelope", Envelope(NestedObjects(511)), nullptr, "", nullptr},
      {"513 levels with the envelope", Envelope(NestedObjects(512)), "nested too deep",
       format_error, nullptr},
      {"data text of 511 levels", Envelope(Quoted(NestedObjects(511))), nullptr, "", nullptr},
      {"data text of 512 levels", Envelope(Quoted(NestedObjects(512))), "nested too deep",
       data_refused, nullptr},
      {"NUL then garbage", Envelope("{}") + std::string(1, '\0') + "garbage",
       "bytes after the JSON value", format_error, nullptr},
      {"byte FF in a string", Envelope("{\"s\":\"\xFF\"}"), "invalid UTF-8 or lone surrogate",
       format_error, nullptr},
      {"overlong form in a name", Envelope("{\"\xC0\xAF\":1}"), "invalid UTF-8 or lone surrogate",
       format_error, nullptr},
      {"raw surrogate bytes", Envelope("{\"s\":\"\xED\xA0\x80\"}"),
       "invalid UTF-8 or lone surrogate", format_error, nullptr},
      {"escaped lone low surrogate", Envelope(R"({"s":"\udc00"})"),
       "invalid UTF-8 or lone surrogate", format_error, nullptr},
      {"high surrogate without a low one", Envelope(R"({"s":"\ud800x"})"),
       "invalid UTF-8 or lone surrogate", format_error, nullptr},
      {"lone surrogate in a data text", Envelope(R"("[\"\\udc00\"]")"),
       "invalid UTF-8 or lone surrogate", data_refused, nullptr},
      {"surrogate pair", Envelope(R"({"s":"\ud83d\ude00"})"), nullptr, "",
       [](const rapidjson::Value& data) {
         EXPECT_STREQ(data["s"].GetString(), "\xF0\x9F\x98\x80");
       }},
      {"number rounded up to infinity", Envelope(R"({"n":17976931348623159e292})"),
       "number out of range", format_error, nullptr},
      {"400 digits", Envelope(R"({"n":1)" + std::string(400, '0') + "}"), "number out of range",
       format_error, nullptr},
      {"largest double", Envelope(R"({"n":1.7976931348623157e308})"), nullptr, "",
       number_is(1.7976931348623157e308)},
      {"0.30000000000000004", Envelope(R"({"n":0.30000000000000004})"), nullptr, "",
       number_is(0.30000000000000004)},
      {"1e-7", Envelope(R"({"n":1e-7})"), nullptr, "", number_is(1e-7)},
      {"30 digits, full precision", Envelope(R"({"n":123456789012345678901234567890})"), nullptr,
       "", number_is(123456789012345678901234567890.0)},
      {"near the smallest normal", Envelope(R"({"n":2.2250738585072011e-308})"), nullptr, "",
       number_is(2.2250738585072011e-308)},
      // Zero with an exponent far outside the exact range: zero, with its sign.
      {"0.0E040", Envelope(R"({"n":0.0E040})"), nullptr, "", number_is(0.0)},
      {"-0e300", Envelope(R"({"n":-0e300})"), nullptr, "",
       [](const rapidjson::Value& data) {
         ASSERT_TRUE(data["n"].IsDouble());
         EXPECT_EQ(data["n"].GetDouble(), 0.0);
         EXPECT_TRUE(std::signbit(data["n"].GetDouble()));
       }},
      {"0 and -0 stay integers", Envelope(R"({"n":0,"m":-0})"), nullptr, "",
       [](const rapidjson::Value& data) {
         EXPECT_TRUE(data["n"].IsUint() && data["n"].GetUint() == 0u);
         EXPECT_TRUE(data["m"].IsInt() && data["m"].GetInt() == 0);
       }},
      {"2^53 + 1", Envelope(R"({"n":9007199254740993})"), nullptr, "",
       [](const rapidjson::Value& data) {
         ASSERT_TRUE(data["n"].IsUint64());
         EXPECT_EQ(data["n"].GetUint64(), 9007199254740993u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    Journal journal;
    TestHandler handler("h", &journal);
    rapidjson::Document delivered;
    handler.set_action([&](const std::string&, const rapidjson::Value& data) {
      delivered.CopyFrom(data, delivered.GetAllocator());
      return true;
    });
    CIpcMsgHandlerMgr dispatcher;
    dispatcher.AddHandler(&handler);

    dispatcher.DispatchMsg(c.msg);

    const std::vector<std::string> errors = LinesAt(orvane::kLogError);
    if (c.refused == nullptr) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      ASSERT_EQ(journal.Entries().size(), 1u);
      if (c.check) c.check(delivered);
      continue;
    }
    EXPECT_TRUE(journal.Entries().empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.refused), std::string::npos) << errors[0];
  }
}

// Lines that quote the agent's text quote a bounded prefix and the full length, so a padded
// message cannot push its line past the log's 4096-character limit (where the log would drop
// it), and cannot break a line in two.
TEST_F(IpcMsgHandlerMgrTest, QuotesABoundedPrefixOfPeerText) {
  const std::string padding(5000, 'x');
  struct Case {
    const char* name;
    std::string msg;
    int32_t level;
    std::string expected;
  };
  const Case cases[] = {
      {"padded message that is not JSON", padding, orvane::kLogError,
       "CIpcMsgHandlerMgr ipc message format error. msg:" + padding.substr(0, 256) +
           " ... (5000 bytes)"},
      {"padded message without a type", R"({"data":{},"pad":")" + padding + R"("})",
       orvane::kLogError,
       "CIpcMsgHandlerMgr field 'type' not found. msg:" +
           (R"({"data":{},"pad":")" + padding).substr(0, 256) + " ... (5020 bytes)"},
      {"padded message with bad data", R"({"type":"t","data":1,"pad":")" + padding + R"("})",
       orvane::kLogError,
       "CIpcMsgHandlerMgr field 'data' error. msg:" +
           (R"({"type":"t","data":1,"pad":")" + padding).substr(0, 256) + " ... (5030 bytes)"},
      {"padded type", R"({"type":")" + padding + R"(","data":{}})", orvane::kLogInfo,
       "recvmsg: " + padding.substr(0, 256) + " ... (5000 bytes)"},
      {"line breaks and a NUL", std::string("bad\n2026-01-01 [error] forged\0tail", 34),
       orvane::kLogError,
       R"(CIpcMsgHandlerMgr ipc message format error. msg:bad\x0A2026-01-01 [error] forged\x00tail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    CIpcMsgHandlerMgr dispatcher;
    dispatcher.DispatchMsg(c.msg);
    EXPECT_EQ(LinesAt(c.level), std::vector<std::string>{c.expected});
  }
}

TEST_F(IpcMsgHandlerMgrTest, OffersInIdOrderUntilOneConsumes) {
  struct Case {
    bool first_consumes;
    bool second_consumes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, false, {"A:t:{}"}},
      {false, false, {"A:t:{}", "B:t:{}"}},
      {false, true, {"A:t:{}", "B:t:{}"}},
  };
  for (const Case& c : cases) {
    Journal journal;
    TestHandler first("A", &journal, c.first_consumes);
    TestHandler second("B", &journal, c.second_consumes);
    CIpcMsgHandlerMgr dispatcher;
    dispatcher.AddHandler(&first);
    dispatcher.AddHandler(nullptr);  // stored, skipped at dispatch
    dispatcher.AddHandler(&second);

    dispatcher.DispatchMsg(R"({"type":"t","data":{}})");
    EXPECT_EQ(journal.Entries(), c.expected)
        << "first consumes " << c.first_consumes << ", second " << c.second_consumes;
  }
}

// A handler that throws is logged with its id and the message type; the message goes on to
// the next handler and the dispatcher keeps working.
TEST_F(IpcMsgHandlerMgrTest, ThrowingHandlerIsLoggedAndTheNextOneIsOffered) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* logged;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("bad payload"); },
       "CIpcMsgHandlerMgr handler 1 threw on message type t: bad payload"},
      {"not a std::exception", [] { throw 42; },
       "CIpcMsgHandlerMgr handler 1 threw on message type t: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogService::Clear();
    Journal journal;
    TestHandler thrower("A", &journal);
    TestHandler next("B", &journal, /*consume=*/true);
    thrower.set_action([&](const std::string&, const rapidjson::Value&) -> bool {
      c.raise();
      return true;
    });
    CIpcMsgHandlerMgr dispatcher;
    ASSERT_EQ(dispatcher.AddHandler(&thrower), 1u);
    dispatcher.AddHandler(&next);

    dispatcher.DispatchMsg(R"({"type":"t","data":{}})");
    dispatcher.DispatchMsg(R"({"type":"u","data":{}})");

    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"A:t:{}", "B:t:{}", "A:u:{}", "B:u:{}"}));
    EXPECT_EQ(RecordingLogService::Count(orvane::kLogError, c.logged), 1);
  }
}

// A handler changes the table from inside its own call (same thread, lock already held).
// Under ASan an invalidated walk shows up as a use after free; a non-re-entrant lock would hang.
TEST_F(IpcMsgHandlerMgrTest, HandlersMayChangeTheTableFromInsideTheirCall) {
  struct Ids {
    uint64_t a = 0, b = 0, c = 0;
  };
  struct Case {
    const char* name;
    // What A does during the first message.
    std::function<void(CIpcMsgHandlerMgr&, Ids&, TestHandler& a, TestHandler& c)> during_first;
    std::vector<std::string> expected;  // both messages
  };
  const Case cases[] = {
      {"A removes itself",
       [](CIpcMsgHandlerMgr& d, Ids& ids, TestHandler&, TestHandler&) { d.RemoveHandler(ids.a); },
       {"A:1:{}", "B:1:{}", "B:2:{}"}},
      {"A removes the later B",
       [](CIpcMsgHandlerMgr& d, Ids& ids, TestHandler&, TestHandler&) { d.RemoveHandler(ids.b); },
       {"A:1:{}", "A:2:{}"}},
      {"A removes itself and B",
       [](CIpcMsgHandlerMgr& d, Ids& ids, TestHandler&, TestHandler&) {
         d.RemoveHandler(ids.a);
         d.RemoveHandler(ids.b);
       },
       {"A:1:{}"}},
      {"A adds C: C takes part from the next message on",
       [](CIpcMsgHandlerMgr& d, Ids& ids, TestHandler&, TestHandler& c) {
         ids.c = d.AddHandler(&c);
       },
       {"A:1:{}", "B:1:{}", "A:2:{}", "B:2:{}", "C:2:{}"}},
      {"A removes itself and adds itself again: it moves behind B",
       [](CIpcMsgHandlerMgr& d, Ids& ids, TestHandler& self, TestHandler&) {
         d.RemoveHandler(ids.a);
         ids.a = d.AddHandler(&self);
       },
       {"A:1:{}", "B:1:{}", "B:2:{}", "A:2:{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    CIpcMsgHandlerMgr dispatcher;
    Ids ids;
    TestHandler a("A", &journal);
    TestHandler b("B", &journal);
    TestHandler added("C", &journal);
    bool first = true;
    a.set_action([&](const std::string&, const rapidjson::Value&) {
      if (first) c.during_first(dispatcher, ids, a, added);
      first = false;
      return false;
    });
    ids.a = dispatcher.AddHandler(&a);
    ids.b = dispatcher.AddHandler(&b);

    dispatcher.DispatchMsg(R"({"type":"1","data":{}})");
    dispatcher.DispatchMsg(R"({"type":"2","data":{}})");
    EXPECT_EQ(journal.Entries(), c.expected);
  }
}

TEST_F(IpcMsgHandlerMgrTest, HandlerThatKeepsAddingItselfSeesAMessageOnce) {
  Journal journal;
  CIpcMsgHandlerMgr dispatcher;
  TestHandler greedy("G", &journal);
  greedy.set_action([&](const std::string&, const rapidjson::Value&) {
    dispatcher.AddHandler(&greedy);
    return false;
  });
  dispatcher.AddHandler(&greedy);

  dispatcher.DispatchMsg(R"({"type":"t","data":{}})");
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"G:t:{}"});
  dispatcher.DispatchMsg(R"({"type":"t","data":{}})");  // now registered twice
  EXPECT_EQ(journal.Entries().size(), 3u);
}

// A removal from another thread waits until the message in progress was offered to all.
TEST_F(IpcMsgHandlerMgrTest, RemovalFromAnotherThreadWaitsForTheOffering) {
  Journal journal;
  CIpcMsgHandlerMgr dispatcher;
  TestHandler a("A", &journal);
  TestHandler b("B", &journal);
  std::atomic<bool> removed{false};
  std::thread remover;
  uint64_t b_id = 0;
  bool removed_when_b_ran = true;
  a.set_action([&](const std::string&, const rapidjson::Value&) {
    if (remover.joinable() || removed) return false;  // only during the first message
    remover = std::thread([&] {
      dispatcher.RemoveHandler(b_id);
      removed = true;
    });
    // Gives an unguarded removal every chance to finish before B is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  });
  b.set_action([&](const std::string&, const rapidjson::Value&) {
    removed_when_b_ran = removed.load();
    return false;
  });
  dispatcher.AddHandler(&a);
  b_id = dispatcher.AddHandler(&b);

  dispatcher.DispatchMsg(R"({"type":"t","data":{}})");
  remover.join();
  EXPECT_FALSE(removed_when_b_ran);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"A:t:{}", "B:t:{}"}));

  dispatcher.DispatchMsg(R"({"type":"u","data":{}})");
  EXPECT_EQ(journal.Entries().back(), "A:u:{}");
}

TEST_F(IpcMsgHandlerMgrTest, AllocatesIdsFromOneAndNeverZero) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  {
    CIpcMsgHandlerMgr dispatcher;
    EXPECT_EQ(dispatcher.AddHandler(nullptr), 1u);
    EXPECT_EQ(dispatcher.AddHandler(nullptr), 2u);
    EXPECT_TRUE(dispatcher.RemoveHandler(1));
    EXPECT_TRUE(dispatcher.RemoveHandler(12345));  // unknown ids are fine
    EXPECT_EQ(dispatcher.AddHandler(nullptr), 3u) << "freed ids are not reused before a wrap";
  }
  // At the top of the range the counter wraps past 0.
  IpcMsgHandlerMgrOptions options;
  options.first_handler_id = kMax;
  CIpcMsgHandlerMgr dispatcher(options);
  EXPECT_EQ(dispatcher.AddHandler(nullptr), kMax);
  EXPECT_EQ(dispatcher.AddHandler(nullptr), 1u);
  EXPECT_EQ(dispatcher.AddHandler(nullptr), 2u);
}

// The allocation itself, over tables a dispatcher only reaches after a wrap of its counter.
TEST_F(IpcMsgHandlerMgrTest, AllocationSkipsTakenIdsAndGivesUpAfter4096) {
  auto taken_range = [](uint64_t first, uint64_t last) {
    CIpcMsgHandlerMgr::HandlerTable table;
    for (uint64_t id = first; id <= last; ++id) table[id] = nullptr;
    return table;
  };
  struct Case {
    const char* name;
    CIpcMsgHandlerMgr::HandlerTable taken;
    uint64_t next;
    uint64_t expected;       // the id returned
    uint64_t expected_next;  // the counter afterwards
  };
  const Case cases[] = {
      {"free id", taken_range(5, 9), 1, 1, 2},
      {"taken ids skipped", taken_range(1, 3), 1, 4, 5},
      {"0 skipped", {}, 0, 1, 2},
      {"4095 taken: the 4096th attempt succeeds", taken_range(1, 4095), 1, 4096, 4097},
      {"4096 taken: none", taken_range(1, 4096), 1, 0, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t next = c.next;
    EXPECT_EQ(CIpcMsgHandlerMgr::AllocateHandlerId(c.taken, &next), c.expected);
    EXPECT_EQ(next, c.expected_next);
  }
}

// The pacing, counted with an injected pause instead of timed: at most five messages per
// pass, a pause after every pass that handled messages (also when the queue emptied), and no
// pass at all while nothing is queued.
TEST_F(IpcMsgHandlerMgrTest, ThreadPacesPassesAndSleepsWhileIdle) {
  std::atomic<int> pauses{0};
  IpcMsgHandlerMgrOptions options;
  options.pass_pause = [&pauses] { ++pauses; };
  CIpcMsgHandlerMgr dispatcher(options);
  std::vector<int> pauses_before_message;  // written on the dispatcher thread only
  std::string thread_name;
  TestHandler handler("h", &journal_);
  handler.set_action([&](const std::string& type, const rapidjson::Value&) {
    pauses_before_message.push_back(pauses.load());
    thread_name = zvt::CThreadUtil::GetThreadName(zvt::CThreadUtil::GetCurrOsThreadId());
    // Messages queued during a pass wait for the pause, even when the queue was empty.
    if (type == "m6") {
      for (int i = 7; i <= 8; ++i) {
        dispatcher.PushMsg(R"({"type":"m)" + std::to_string(i) + R"(","data":{}})");
      }
    }
    return true;
  });
  dispatcher.AddHandler(&handler);
  for (int i = 0; i < 6; ++i) {
    dispatcher.PushMsg(R"({"type":"m)" + std::to_string(i) + R"(","data":{}})");
  }

  ASSERT_TRUE(dispatcher.Start());
  EXPECT_TRUE(dispatcher.Start()) << "a second Start finds the thread running";
  ASSERT_TRUE(journal_.WaitForCount(6));
  // The thread is idle now; a late message is handled without any pass having run meanwhile.
  dispatcher.PushMsg(R"({"type":"m6","data":{}})");
  ASSERT_TRUE(journal_.WaitForCount(9));
  dispatcher.Stop();

  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"h:m0:{}", "h:m1:{}", "h:m2:{}", "h:m3:{}", "h:m4:{}",
                                      "h:m5:{}", "h:m6:{}", "h:m7:{}", "h:m8:{}"}));
  EXPECT_EQ(pauses_before_message, (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 3, 3}));
  EXPECT_EQ(pauses.load(), 4) << "one pause per pass that handled messages, none while idle";
  EXPECT_EQ(thread_name, "ipc_msg_handler_mgr");
  const std::vector<std::string> info = LinesAt(orvane::kLogInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "CIpcMsgHandlerMgr::run Enter");
  EXPECT_EQ(info.back(), "CIpcMsgHandlerMgr::run Exit");
}

// Stop ends the production pause at once instead of after it (the pause here is an hour).
TEST_F(IpcMsgHandlerMgrTest, StopCutsThePauseShort) {
  IpcMsgHandlerMgrOptions options;
  options.pass_pause_ms = 60 * 60 * 1000;
  CIpcMsgHandlerMgr dispatcher(options);
  TestHandler handler("h", &journal_);
  dispatcher.AddHandler(&handler);
  ASSERT_TRUE(dispatcher.Start());
  dispatcher.PushMsg(R"({"type":"t","data":{}})");
  ASSERT_TRUE(journal_.WaitForCount(1));
  dispatcher.Stop();  // returns only once the thread has left; a stuck pause hangs the test
  EXPECT_EQ(LinesAt(orvane::kLogInfo).back(), "CIpcMsgHandlerMgr::run Exit");
}

// A gate that a handler waits at until the test opens it (bounded, so a fault fails).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string Numbered(int i) {
  return R"({"type":"m)" + std::to_string(100 + i) + R"(","data":{}})";  // 24 bytes
}

// The receive path stops at the byte bound while the dispatcher is held, and once it goes on
// every message arrives, in order.
TEST_F(IpcMsgHandlerMgrTest, ReceivePathWaitsAtTheByteBoundAndLosesNothing) {
  constexpr int kMessages = 20;
  constexpr size_t kMessageSize = 25;
  ASSERT_EQ(Numbered(0).size(), kMessageSize);
  IpcMsgHandlerMgrOptions options;
  options.pass_pause = [] {};
  options.max_held_bytes = 4 * kMessageSize + 10;  // four messages fit, a fifth does not
  CIpcMsgHandlerMgr dispatcher(options);
  Gate gate;
  TestHandler handler("h", &journal_);
  handler.set_action([&](const std::string&, const rapidjson::Value&) { return gate.Pass(); });
  dispatcher.AddHandler(&handler);
  ASSERT_TRUE(dispatcher.Start());

  std::atomic<int> pushed{0};
  std::thread receiver([&] {
    for (int i = 0; i < kMessages; ++i) {
      dispatcher.PushReceivedMsg(Numbered(i));
      ++pushed;
    }
  });
  // The first message is in the handler, three more are queued: the bound is reached.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (pushed.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a fault to show
  EXPECT_EQ(pushed.load(), 4) << "the receive thread goes on past the bound";
  EXPECT_LE(dispatcher.HeldBytes(), options.max_held_bytes);

  gate.Open();
  receiver.join();
  ASSERT_TRUE(journal_.WaitForCount(kMessages));
  dispatcher.Stop();
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("h:m" + std::to_string(100 + i) + ":{}");
  EXPECT_EQ(journal_.Entries(), expected);
  EXPECT_EQ(dispatcher.HeldBytes(), 0U);
}

// Where waiting would never end, or would be the dispatcher waiting for itself, the receive
// path does not wait: a message larger than the bound when nothing is held, a push from
// inside a handler, and a push waiting for room when the dispatcher stops.
TEST_F(IpcMsgHandlerMgrTest, ReceivePathNeverWaitsForNothing) {
  IpcMsgHandlerMgrOptions options;
  options.pass_pause = [] {};
  options.max_held_bytes = 10;  // smaller than any message
  CIpcMsgHandlerMgr dispatcher(options);
  Gate gate;
  TestHandler handler("h", &journal_);
  handler.set_action([&](const std::string& type, const rapidjson::Value&) {
    // On the dispatcher thread, with the bound passed: queued without waiting.
    if (type == "m100") dispatcher.PushReceivedMsg(Numbered(1));
    if (type == "m102") return gate.Pass();
    return true;
  });
  dispatcher.AddHandler(&handler);
  ASSERT_TRUE(dispatcher.Start());

  std::atomic<int> pushed{0};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    dispatcher.PushReceivedMsg(Numbered(0));
    ++pushed;
    ASSERT_TRUE(journal_.WaitForCount(2));  // m100 and m101 handled, nothing held
    dispatcher.PushReceivedMsg(Numbered(2));
    ++pushed;
    dispatcher.PushReceivedMsg(Numbered(3));  // waits: m102 is held in the handler
    ++pushed;
    done = true;
  });
  ASSERT_TRUE(journal_.WaitForCount(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed.load(), 2) << "m103 must wait while m102 is held";

  // Stop releases the waiting receive thread before the dispatcher's thread has ended.
  std::thread stopper([&] { dispatcher.Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done.load()) << "Stop left the receive thread waiting";
  gate.Open();
  stopper.join();
  receiver.join();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"h:m100:{}", "h:m101:{}", "h:m102:{}"}));
}

}  // namespace
