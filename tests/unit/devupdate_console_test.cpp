// The development update server's console: the report store it shows and the reading of
// minidump_stackwalk's machine-readable output.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "report_store.h"
#include "stack_walk.h"

namespace orvane {
namespace devupdate {
namespace {

// Parses the text and records a non-fatal failure showing it when it is not valid JSON. The
// document is returned either way, so the caller's own checks still run and fail on their own.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

// Adds one parsed report under a fixed time value and returns the id the store gives it. A
// non-empty stored path is added with a size of 100, an empty one with 0.
uint64_t AddText(ReportStore& store, const std::string& report_json,
                 const std::string& stored = "") {
  const rapidjson::Document report = Parse(report_json);
  return store.Add(report, stored, stored.empty() ? 0 : 100, 1700000000000);
}

// Reads a string member by name; the member must exist and hold a string, since neither is checked
// here.
std::string Str(const rapidjson::Value& object, const char* name) {
  return object[name].GetString();
}

TEST(ReportStoreTest, ListsNewestFirstWithSummaryAndDropsTheOldestPastCapacity) {
  // Room for three reports: adding the fourth drops the first, the error log.
  ReportStore store(3);
  AddText(store, R"({"type":"err_log","app_name":"zazo","plugin_version":"2.1",)"
                 R"("logdata":"first\nsecond line"})");
  AddText(store, R"({"type":"killself","client_name":"detect","kill_reason":2,)"
                 R"("kill_info":"memory over"})");
  AddText(store, R"({"type":"clientcrash","client_name":"a","crash_info":"code 5"})");
  // The only report with a stored path. As the newest it comes first, and its logfile serves as
  // its first line.
  AddText(store, R"({"type":"log","file_type":"dump","app_name":"a","logfile":"a.dmp"})",
          "/srv/dumps/a.dmp");
  const rapidjson::Document json = Parse(store.ToJson());
  const auto& reports = json["reports"];
  // Four added, three held. Ids are given from 1 in order of adding and do not shift when the
  // oldest is dropped, so the newest has id 4.
  ASSERT_EQ(reports.Size(), 3u);
  EXPECT_EQ(json["held"].GetUint(), 3u);
  EXPECT_EQ(reports[0]["id"].GetUint(), 4u);
  EXPECT_EQ(Str(reports[0], "kind"), "dump");
  EXPECT_EQ(Str(reports[0], "first_line"), "a.dmp");
  EXPECT_EQ(Str(reports[0], "stored"), "/srv/dumps/a.dmp");
  EXPECT_EQ(Str(reports[1], "first_line"), "code 5");
  EXPECT_EQ(Str(reports[2], "kind"), "killself");
  EXPECT_EQ(Str(reports[2], "app"), "detect");
  // Kill reason 2 gets a readable name while the raw report keeps the number; a report that is not
  // a kill gets no name member at all.
  EXPECT_EQ(Str(reports[2], "kill_reason_name"), "memory over its limit");
  EXPECT_EQ(reports[2]["report"]["kill_reason"].GetInt(), 2);
  EXPECT_FALSE(reports[1].HasMember("kill_reason_name"));
  // The first report was dropped: a stack for it changes nothing.
  const uint64_t before = store.version();
  // Id 1 is no longer held, so setting its stack must leave version(), which changes on every
  // change to the store, as it was.
  store.SetStack(1, R"({"error":"x"})");
  EXPECT_EQ(store.version(), before);
}

TEST(ReportStoreTest, LinksACrashWithTheDumpOfTheSameProcessInEitherOrder) {
  ReportStore store;
  const char* crash_a = R"({"type":"clientcrash","client_name":"a","uuid":"u1"})";
  const char* dump_a = R"({"type":"log","file_type":"dump","app_name":"a","uuid":"u1"})";
  const char* dump_other = R"({"type":"log","file_type":"dump","app_name":"a","uuid":"u2"})";
  // Crash and dump of process u1 arrive twice in turn: the first crash waits for a dump, the
  // second dump waits for a crash. Each report links to one partner of the same uuid and a linked
  // report is not taken again, so the second dump pairs with the crash after it, not with the
  // first crash.
  const uint64_t first_crash = AddText(store, crash_a);
  const uint64_t unrelated = AddText(store, dump_other, "/d/0");
  const uint64_t first_dump = AddText(store, dump_a, "/d/1");
  const uint64_t second_dump = AddText(store, dump_a, "/d/2");
  const uint64_t second_crash = AddText(store, crash_a);
  const rapidjson::Document json = Parse(store.ToJson());
  // Pairs of id and linked id compare without regard to list order; a linked id of 0 stands for no
  // partner.
  std::set<std::pair<uint64_t, uint64_t>> links;
  for (const auto& report : json["reports"].GetArray()) {
    links.emplace(report["id"].GetUint64(), report["linked"].GetUint64());
  }
  const std::set<std::pair<uint64_t, uint64_t>> want = {{first_crash, first_dump},
                                                        {first_dump, first_crash},
                                                        {second_dump, second_crash},
                                                        {second_crash, second_dump},
                                                        {unrelated, 0}};
  EXPECT_EQ(links, want);
}

TEST(ReportStoreTest, StackStatesAndTheirJsonAreKeptWithTheReport) {
  ReportStore store;
  const uint64_t id = AddText(store, R"({"type":"log","file_type":"dump"})", "/d/x");
  // Pending is shown before any stack arrives; SetStack then marks the report done and keeps the
  // given JSON, here an error object, under stack.
  store.SetStackPending(id);
  EXPECT_EQ(Str(Parse(store.ToJson())["reports"][0], "stack_state"), "pending");
  store.SetStack(id, R"({"error":"cannot start minidump_stackwalk"})");
  const rapidjson::Document json = Parse(store.ToJson());
  EXPECT_EQ(Str(json["reports"][0], "stack_state"), "done");
  EXPECT_EQ(Str(json["reports"][0]["stack"], "error"), "cannot start minidump_stackwalk");
}

TEST(ReportStoreTest, FirstLineIsCutAtALineEndOrACharacterBoundary) {
  const struct {
    const char* text;
    size_t max;
    const char* want;
  } cases[] = {
      {"one\ntwo", 200, "one"},
      {"one\r\ntwo", 200, "one"},
      {"", 200, ""},
      {"abcdef", 4, "abcd"},
      {"ab\xC3\xA9z", 3, "ab"},     // a two-byte character would be split
      {"ab\xE2\x82\xAC", 4, "ab"},  // a three-byte one too
      {"ab\xE2\x82\xACz", 5, "ab\xE2\x82\xAC"},
  };
  // FirstLine cuts at the first line end, dropping a carriage return before it, or else at max
  // bytes, backing off to the start of a UTF-8 character that would not fit whole. With max 4 the
  // three-byte character at bytes 2 to 4 would lose its last byte, so only ab remains; with max 5
  // it fits.
  for (const auto& c : cases) {
    EXPECT_EQ(ReportStore::FirstLine(c.text, c.max), c.want) << c.text;
  }
}

TEST(ReportStoreTest, EventStreamsAreBoundedAndWaitsEndOnChangeOrClose) {
  // At most ten reports and at most two open event streams: the third open is refused until a
  // close frees a slot.
  ReportStore store(10, 2);
  EXPECT_TRUE(store.OpenStream());
  EXPECT_TRUE(store.OpenStream());
  EXPECT_FALSE(store.OpenStream());
  store.CloseStream();
  EXPECT_TRUE(store.OpenStream());

  // WaitForChange returns the version it finds; with nothing changed within 1 ms that is still 0.
  EXPECT_EQ(store.WaitForChange(0, std::chrono::milliseconds(1)), 0u);
  std::thread adder([&store] { AddText(store, R"({"type":"err_log"})"); });
  // Whether the add lands before or during the wait, the version is then 1, so the call returns
  // long before its bound.
  EXPECT_EQ(store.WaitForChange(0, std::chrono::minutes(5)), 1u);
  adder.join();
  std::thread closer([&store] { store.Close(); });
  // Close wakes the waiter although the version stays 1, and a closed store opens no more streams.
  EXPECT_EQ(store.WaitForChange(1, std::chrono::minutes(5)), 1u);
  closer.join();
  EXPECT_TRUE(store.closed());
  EXPECT_FALSE(store.OpenStream());
}

TEST(StackWalkTest, SymbolFileIsLookedForInBreakpadsLayout) {
  // The path is the module's file name, its id, then a .sym name. A .so keeps its extension and
  // gains .sym, a .pdb extension is replaced, a bare name just gains .sym, and directories are
  // dropped whichever slash separates them.
  EXPECT_EQ(SymbolFileFor("/opt/orvane/plugin/probe/probe.so", "ABC0"),
            "probe.so/ABC0/probe.so.sym");
  EXPECT_EQ(SymbolFileFor("C:\\build\\probe.pdb", "ID1"), "probe.pdb/ID1/probe.sym");
  EXPECT_EQ(SymbolFileFor("Orvane", "ID2"), "Orvane/ID2/Orvane.sym");
}

TEST(StackWalkTest, MachineOutputBecomesThreadsWithTheCrashedOneMarked) {
  // Pipe-separated OS, CPU, Crash and Module lines, a blank line, then one line per frame as
  // thread, frame, module, function, file, line and offset. The Crash line's last field, here 1,
  // names the crashed thread.
  const std::string output =
      "OS|Linux|0.0.0\n"
      "CPU|amd64|family 6|2\n"
      "Crash|SIGSEGV /SEGV_MAPERR|0x0|1\n"
      "Module|Orvane||Orvane|AAA0|0x1000|0x2000|1\n"
      "Module|probe.so||probe.so|BBB0|0x3000|0x4000|0\n"
      "Module|libc.so.6||libc.so.6|CCC0|0x5000|0x6000|0\n"
      "\n"
      "0|0|libc.so.6|||0|0x8f4b0\n"
      "0|1|Orvane|main|/src/main.cpp|12|0x4\n"
      "1|0|probe.so|probe_crash_segv|/src/probe_crash_ops.cpp|28|0x0\n"
      "1|1|probe.so|||0|0x1234\n"
      "1|2|probe.so|Fault|./build/dev/../../plugins/probe/probe_crash_ops.cpp|68|0x5\n"
      "1|3|libc.so.6|||0|0x88915\n"
      "1|4|||||0x7fff0000\n";
  // probe.so has a symbol file (the frame at 0x1234 has no function of its own); libc does not.
  const auto exists = [](const std::string& path) {
    // Stands in for the file system: only probe.so's symbol file exists under /syms.
    return path == "/syms/probe.so/BBB0/probe.so.sym";
  };
  const rapidjson::Document stack = Parse(StackJsonFromMachineOutput(output, "/syms", exists));
  EXPECT_EQ(Str(stack["crash"], "reason"), "SIGSEGV /SEGV_MAPERR");
  EXPECT_EQ(stack["crash"]["thread"].GetInt(), 1);
  const auto& threads = stack["threads"];
  ASSERT_EQ(threads.Size(), 2u);
  EXPECT_FALSE(threads[0]["crashed"].GetBool());
  ASSERT_TRUE(threads[1]["crashed"].GetBool());
  const auto& frames = threads[1]["frames"];
  ASSERT_EQ(frames.Size(), 5u);
  EXPECT_EQ(Str(frames[0], "function"), "probe_crash_segv");
  EXPECT_EQ(Str(frames[0], "file"), "/src/probe_crash_ops.cpp");
  EXPECT_EQ(frames[0]["line"].GetInt(), 28);
  EXPECT_FALSE(frames[0].HasMember("missing_symbols"));
  // A frame without a function shows its offset, and a module whose symbol file exists is not
  // reported missing.
  EXPECT_EQ(Str(frames[1], "offset"), "0x1234");
  EXPECT_FALSE(frames[1].HasMember("missing_symbols"));
  // A file named through the build folder is shown folded.
  EXPECT_EQ(Str(frames[2], "file"), "plugins/probe/probe_crash_ops.cpp");
  EXPECT_EQ(Str(frames[3], "module"), "libc.so.6");
  EXPECT_EQ(Str(frames[3], "offset"), "0x88915");
  // libc has no symbol file, so the frame names the path the file would have, relative to the
  // symbol directory.
  EXPECT_EQ(Str(frames[3], "missing_symbols"), "libc.so.6/CCC0/libc.so.6.sym");
  EXPECT_FALSE(frames[4].HasMember("missing_symbols"));  // no module to name
  // Thread 0 also runs in libc, yet the missing file is listed only once.
  ASSERT_EQ(stack["missing_symbols"].Size(), 1u);
  EXPECT_EQ(std::string(stack["missing_symbols"][0].GetString()), "libc.so.6/CCC0/libc.so.6.sym");
}

TEST(StackWalkTest, AFailedWalkIsAnErrorObject) {
  // Quotes in the message come back unchanged as the error text. A stackwalk executable that does
  // not exist makes RunStackwalk fail with an error naming it.
  EXPECT_EQ(Str(Parse(StackErrorJson("cannot start \"x\"")), "error"), "cannot start \"x\"");
  std::string output;
  std::string error;
  EXPECT_FALSE(
      RunStackwalk("/nonexistent/minidump_stackwalk", "/nonexistent.dmp", "/syms", output, error));
  EXPECT_NE(error.find("/nonexistent/minidump_stackwalk"), std::string::npos);
}

}  // namespace
}  // namespace devupdate
}  // namespace orvane
