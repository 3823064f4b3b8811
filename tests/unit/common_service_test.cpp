// CCommonServiceImpl: address choice, the uuid file, where the UUID comes from, registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_service_impl.h"
#include "zvt/algorithm_util.h"
#include "zvt/service_registry.h"
#include "zvt/tool_util.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;
using zvt::CAlgorithmUtil;
using Addresses = std::vector<std::string>;

// Sets or clears a variable in this process's environment. A null value removes it: on POSIX
// through unsetenv, and on Windows by passing an empty value to _putenv_s, which removes the
// variable there.
void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The overwrite flag 1 replaces a value left by an earlier test instead of keeping it.
    setenv(name, value, 1);
  }
#endif
}

// Builds `times` copies of one address, so a list can be pushed past the 200-address examination
// limit.
Addresses Repeated(const std::string& address, int times) {
  return Addresses(static_cast<size_t>(times), address);
}

Addresses Join(Addresses a, const Addresses& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CommonServiceAddressTest, ChoosesClientAndIdentityAddresses) {
  struct Case {
    const char* what;
    Addresses addresses;
    std::string client;
    std::string identity;
  };
  const Case kCases[] = {
      {"link-local and loopback skipped",
       {"169.254.1.2", "127.0.0.1", "192.168.1.5"},
       "192.168.1.5",
       "169.254.1.2"},
      {"other 172 as fallback", {"203.0.113.9", "172.40.0.1"}, "172.40.0.1", "203.0.113.9"},
      {"public only", {"203.0.113.9"}, "", "203.0.113.9"},
      {"172.32 is private", {"172.15.0.7", "172.32.0.7"}, "172.32.0.7", "172.15.0.7"},
      {"172.15 only as fallback", {"172.15.0.7"}, "172.15.0.7", "172.15.0.7"},
      {"later fallback replaces",
       {"172.15.0.7", "172.40.0.1", "8.8.8.8"},
       "172.40.0.1",
       "172.15.0.7"},
      {"first private wins", {"10.1.2.3", "192.168.0.9"}, "10.1.2.3", "10.1.2.3"},
      {"first private wins, other order",
       {"192.168.0.9", "10.1.2.3"},
       "192.168.0.9",
       "192.168.0.9"},
      {"private after fallback", {"172.40.0.1", "172.16.5.5"}, "172.16.5.5", "172.40.0.1"},
      {"empty list", {}, "", "127.0.0.1"},
      {"loopback only", {"127.0.0.1"}, "", "127.0.0.1"},
      {"broadcast skipped", {"255.255.255.255", "169.254.9.9"}, "", "255.255.255.255"},
      // Examination stops once more than 200 addresses were neither skipped nor private.
      {"fallback as the 201st other", Join(Repeated("203.0.113.1", 200), {"172.40.0.1"}),
       "172.40.0.1", "203.0.113.1"},
      {"private after 201 others", Join(Repeated("203.0.113.1", 201), {"10.0.0.1"}), "",
       "203.0.113.1"},
      {"skipped ones are not counted", Join(Repeated("169.254.0.1", 250), {"192.168.7.7"}),
       "192.168.7.7", "169.254.0.1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CCommonServiceImpl::ChooseClientIp(c.addresses), c.client) << c.what;
    EXPECT_EQ(CCommonServiceImpl::ChooseIdentityIp(c.addresses), c.identity) << c.what;
  }
}

// The service asks for the addresses on every call; nothing is cached.
TEST(CommonServiceAddressTest, ServiceListsAddressesOnEveryCall) {
  int calls = 0;
  CommonServiceOptions options;
  options.list_addresses = [&calls]() -> Addresses {
    ++calls;
    return calls == 1 ? Addresses{"203.0.113.9", "192.168.1.5"} : Addresses{"10.9.8.7"};
  };
  RefPtr<CCommonServiceImpl> service(new CCommonServiceImpl(options));
  EXPECT_EQ(service->GetClientIp(), "192.168.1.5");
  EXPECT_EQ(service->GetIdentityIp(), "10.9.8.7");
  EXPECT_EQ(calls, 2);
}

// Gives each test its own directory with a globalcfg folder, plus hook options: reads are counted,
// the first failing_reads_ of them fail, and pauses are recorded instead of slept.
class CommonServiceUuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number plus the test name keeps runs and tests from sharing a directory.
    root_ = fs::temp_directory_path() /
            ("orvane_common_" + std::to_string(std::random_device()()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "globalcfg");
    options_.agent_root = root_.string();
    // A fixed test key, so files sealed here do not open under the built-in key.
    options_.uuid_key = "unit test uuid key";
    // An empty library UUID makes GetUuid fall through to the file.
    options_.library_uuid = [] { return std::string(); };
    options_.read_file = [this](const std::string& path, std::string& out) {
      ++reads_;
      if (reads_ <= failing_reads_) return false;
      std::ifstream in(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A stream that stopped at end-of-file still counts as a successful read.
      return static_cast<bool>(in) || in.eof();
    };
    options_.sleep_ms = [this](uint32_t ms) { pauses_.push_back(ms); };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds from the current options_, so a change to options_ applies to the next Service() call
  // only.
  RefPtr<CCommonServiceImpl> Service() {
    return RefPtr<CCommonServiceImpl>(new CCommonServiceImpl(options_));
  }

  void WriteUuidFile(const std::string& text) {
    // Writes the exact text with no line end added, so each case controls any trailing LF or CRLF
    // itself.
    std::ofstream(root_ / "globalcfg" / "ui_ud", std::ios::binary) << text;
  }

  // The file text for an arbitrary plain text under `key`, as a hostile or broken writer
  // could produce it.
  static std::string Sealed(const std::string& key, const std::string& plain) {
    std::string sealed;
    EXPECT_TRUE(CAlgorithmUtil::xxAesEncrypt(key, plain, sealed));
    return CAlgorithmUtil::toBase64(sealed);
  }

  fs::path root_;
  CommonServiceOptions options_;
  int reads_ = 0;
  int failing_reads_ = 0;
  std::vector<uint32_t> pauses_;
};

TEST_F(CommonServiceUuidTest, DecodesOnlyWellFormedFiles) {
  const std::string kUuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string& key = options_.uuid_key;
  const std::string good = Service()->EncodeUuidFile(kUuid);
  // Flipping one bit in byte 20 of the sealed bytes gives text that is still valid Base64 but must
  // be rejected.
  std::string tampered = CAlgorithmUtil::fromBase64(good);
  tampered[20] = static_cast<char>(tampered[20] ^ 0x04);
  // A copy of the options with another key, used to seal a file the fixture's service must not
  // open.
  CommonServiceOptions other = options_;
  other.uuid_key = "another key";

  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Only the encoded text is accepted, with at most one trailing LF or CRLF. The plain text is the
  // UUID, then "##", then the UUID's length in decimal. kUuid has 36 characters, so 35, 37 and
  // "3x" are rejected. A missing or second separator and an empty plain text are rejected too.
  const Case kCases[] = {
      {"good", good, true},
      {"good, LF at the end", good + "\n", true},
      {"good, CRLF at the end", good + "\r\n", true},
      {"good, two line ends", good + "\n\n", false},
      {"good, CR alone at the end", good + "\r", false},
      {"good, LF in front", "\n" + good, false},
      {"good, LF inside", good.substr(0, 8) + "\n" + good.substr(8), false},
      {"LF alone", "\n", false},
      {"length one too large", Sealed(key, kUuid + "##37"), false},
      {"length one too small", Sealed(key, kUuid + "##35"), false},
      {"length not a number", Sealed(key, kUuid + "##3x"), false},
      {"three parts", Sealed(key, "a##1##1"), false},
      {"no separator", Sealed(key, kUuid), false},
      {"empty plain text", Sealed(key, ""), false},
      {"tampered byte", CAlgorithmUtil::toBase64(tampered), false},
      {"not Base64", "this is not base64!", false},
      {"wrong key",
       RefPtr<CCommonServiceImpl>(new CCommonServiceImpl(other))->EncodeUuidFile(kUuid), false},
  };
  RefPtr<CCommonServiceImpl> service = Service();
  for (const Case& c : kCases) {
    // Starting from "stale" shows that a failed decode clears the output instead of leaving it as
    // it was.
    std::string uuid = "stale";
    EXPECT_EQ(service->DecodeUuidFile(c.text, uuid), c.ok) << c.what;
    EXPECT_EQ(uuid, c.ok ? kUuid : "") << c.what;
    // The same text read through the file by GetUuid must agree with DecodeUuidFile, since the
    // fixture's library gives no UUID.
    WriteUuidFile(c.text);
    EXPECT_EQ(service->GetUuid(), c.ok ? kUuid : "") << c.what;
  }
}

TEST_F(CommonServiceUuidTest, LibraryUuidWinsWithoutReadingTheFile) {
  WriteUuidFile(Service()->EncodeUuidFile("FILE-UUID"));
  options_.library_uuid = [] { return std::string("LIBRARY-UUID"); };
  EXPECT_EQ(Service()->GetUuid(), "LIBRARY-UUID");
  // A non-empty library UUID is returned while reads_ stays 0, so the file is not even read.
  EXPECT_EQ(reads_, 0);

  options_.library_uuid = [] { return std::string(); };
  EXPECT_EQ(Service()->GetUuid(), "FILE-UUID");
  EXPECT_EQ(reads_, 1);
  EXPECT_TRUE(pauses_.empty());
}

// The file is read at most twice, with the 500 ms pause between the reads.
TEST_F(CommonServiceUuidTest, RereadsOnceAfterAFailedRead) {
  WriteUuidFile(Service()->EncodeUuidFile("FILE-UUID"));
  // With one failing read, the second read succeeds and FILE-UUID comes back. With two failing
  // reads the UUID is empty, and no third read is tried.
  failing_reads_ = 1;
  EXPECT_EQ(Service()->GetUuid(), "FILE-UUID");
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(pauses_, std::vector<uint32_t>{500});

  reads_ = 0;
  pauses_.clear();
  failing_reads_ = 2;
  EXPECT_EQ(Service()->GetUuid(), "");
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(pauses_, std::vector<uint32_t>{500});

  reads_ = 0;
  fs::remove(root_ / "globalcfg" / "ui_ud");
  EXPECT_EQ(Service()->GetUuid(), "");
  // With no file, reads_ stays 0: a missing file yields an empty UUID before read_file is ever
  // called.
  EXPECT_EQ(reads_, 0);
}

// The real file reader and the real agent-common library (through its environment variable).
TEST_F(CommonServiceUuidTest, DefaultReaderAndLibrary) {
  // Null hooks make the service use its own file reader and library; the fixture's sleep hook
  // stays in place.
  options_.read_file = nullptr;
  options_.library_uuid = nullptr;
  WriteUuidFile(Service()->EncodeUuidFile("FILE-UUID"));

  SetEnvironment("ORVANE_CORVEX_UUID", "  LIBRARY-UUID-7\n");
  // Surrounding spaces and the line end are trimmed from the library's answer.
  EXPECT_EQ(Service()->GetUuid(), "LIBRARY-UUID-7");
  SetEnvironment("ORVANE_CORVEX_UUID", "not a uuid");  // spaces: no UUID from the library
  EXPECT_EQ(Service()->GetUuid(), "FILE-UUID");
  SetEnvironment("ORVANE_CORVEX_UUID", "");
  EXPECT_EQ(Service()->GetUuid(), "FILE-UUID");
  SetEnvironment("ORVANE_CORVEX_UUID", nullptr);
  EXPECT_TRUE(pauses_.empty());
}

// Files written under the built-in key open under the built-in key only.
TEST_F(CommonServiceUuidTest, BuiltInKeyIsSharedAndOverridable) {
  // With no uuid_key, writer and reader both use the built-in key. The environment override is
  // cleared first so it cannot replace that key.
  CommonServiceOptions built_in;
  built_in.agent_root = root_.string();
  SetEnvironment("ORVANE_UUID_KEY", nullptr);
  RefPtr<CCommonServiceImpl> writer(new CCommonServiceImpl(built_in));
  RefPtr<CCommonServiceImpl> reader(new CCommonServiceImpl(built_in));
  std::string uuid;
  EXPECT_TRUE(reader->DecodeUuidFile(writer->EncodeUuidFile("SHARED"), uuid));
  EXPECT_EQ(uuid, "SHARED");
  // The fixture's service holds the test key, so the built-in file does not open there.
  EXPECT_FALSE(Service()->DecodeUuidFile(writer->EncodeUuidFile("SHARED"), uuid));

  // The variable is set only while `overridden` is constructed, so these checks show the key is
  // taken at construction and then kept.
  SetEnvironment("ORVANE_UUID_KEY", "key from the environment");
  RefPtr<CCommonServiceImpl> overridden(new CCommonServiceImpl(built_in));
  SetEnvironment("ORVANE_UUID_KEY", nullptr);
  EXPECT_FALSE(reader->DecodeUuidFile(overridden->EncodeUuidFile("ENV"), uuid));
  options_.uuid_key = "key from the environment";
  // The same text given as uuid_key opens the file, so an environment key acts like the option.
  EXPECT_TRUE(Service()->DecodeUuidFile(overridden->EncodeUuidFile("ENV"), uuid));
}

TEST(CommonServiceTest, NamesRootAndSetters) {
  RefPtr<CCommonServiceImpl> service(new CCommonServiceImpl);
  EXPECT_STREQ(service->GetName(), "common_service");
  EXPECT_EQ(service->GetVersion(), 0x01000000u);
  // The agent root is the parent of the executable's directory.
  EXPECT_TRUE(fs::equivalent(service->GetAgentRootDir(),
                             fs::path(zvt::CToolUtil::GetApplicationDirPath()).parent_path()));

  // The empty string is included: both setters accept it, and the getters give it back unchanged.
  for (const std::string text : {"zazo", "", "1.2.3"}) {
    EXPECT_TRUE(service->SetLogicalName(text));
    EXPECT_TRUE(service->SetPluginVersion(text + "-v"));
    EXPECT_EQ(service->GetLogicalName(), text);
    EXPECT_EQ(service->GetPluginVersion(), text + "-v");
  }
}

TEST(CommonServiceTest, RegistersOnce) {
  zvt::ServiceRegistry registry;
  ASSERT_TRUE(RegisterCommonService(&registry));
  RefPtr<IService> first = registry.GetService(orvane::kCommonServiceName);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "common_service");
  // A second registration still reports true, but the registry keeps the first instance.
  EXPECT_TRUE(RegisterCommonService(&registry));
  EXPECT_EQ(registry.GetService(orvane::kCommonServiceName).get(), first.get());
}

TEST(CommonServiceTest, VersionAndNameAreSafeAgainstConcurrentReaders) {
  RefPtr<CCommonServiceImpl> service(new CCommonServiceImpl());
  const std::string short_text = "1.0";
  const std::string long_text(200, 'v');  // past the small-string buffer: a torn copy crashes
  std::atomic<bool> stop{false};
  // The writer alternates each value between the short and long text; meanwhile the reader copies
  // both and expects whole values only, with empty allowed before the first set.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      service->SetPluginVersion(i % 2 ? short_text : long_text);
      service->SetLogicalName(i % 2 ? long_text : short_text);
    }
    stop.store(true);
  });
  while (!stop.load()) {
    const std::string version = service->GetPluginVersion();
    const std::string name = service->GetLogicalName();
    EXPECT_TRUE(version.empty() || version == short_text || version == long_text);
    EXPECT_TRUE(name.empty() || name == short_text || name == long_text);
  }
  writer.join();
}

}  // namespace
