/*
 * Exercises the common utility service: registration, encodings and digests against known answers,
 * Snappy and zip round trips, clocks, and per-thread names and ids. Each test gets its own service
 * instance and a fresh directory under the temp path for files and archives, removed afterwards.
 * Failing input is expected to come back as an empty string or false.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_util_service_impl.h"
#include "fixtures/file_helpers.h"
#include "zvt/service_registry.h"
#include "zvt/thread_util.h"

using namespace orvane;  // the program under test

namespace {

namespace fs = std::filesystem;

using orvane_test::ReadFile;
using orvane_test::WriteFile;

// Reads steady_clock in milliseconds. Bracketing GetTickCountMs with it holds only if the tick
// count shares that epoch and unit.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class CommonUtilServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("orvane-common-util-" + std::to_string(random()) + std::to_string(random()));
    // create_directories returns false for an existing path, so a name collision fails the test
    // instead of sharing a directory.
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  RefPtr<CommonUtilServiceImpl> util_{new CommonUtilServiceImpl()};
  fs::path dir_;
};

TEST_F(CommonUtilServiceTest, RegistrationKeepsTheFirstService) {
  zvt::ServiceRegistry registry;
  ASSERT_TRUE(RegisterCommonUtilService(&registry));
  RefPtr<IService> first = registry.GetService(orvane::kCommonUtilServiceName);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "commonutil_service");
  EXPECT_EQ(first->GetVersion(), 0x01000000u);
  ASSERT_TRUE(RegisterCommonUtilService(&registry));
  // The second registration reports true, yet the registry keeps the first object.
  EXPECT_EQ(registry.GetService(orvane::kCommonUtilServiceName), first);
}

TEST_F(CommonUtilServiceTest, EncodingsAndDigestsComeBackFromTheLibrary) {
  // Known answers: RFC 4648 for Base64, RFC 1321 / FIPS 180 for the digests of "abc".
  EXPECT_EQ(util_->HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(util_->HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(util_->Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(util_->Base64Decode("Zm9vYmFy"), "foobar");
  struct Digest {
    zvt::enHashMode mode;
    const char* hex;
  };
  const Digest digests[] = {
      {zvt::HASH_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {zvt::HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {zvt::HASH_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  const fs::path file = dir_ / "abc.txt";
  WriteFile(file, "abc");
  for (const Digest& d : digests) {
    SCOPED_TRACE(d.hex);
    EXPECT_EQ(util_->HexEncode(util_->BufferHash("abc", d.mode)), d.hex);
    // With arguments 1 and 0 the file digest must equal the whole-buffer digest, so for this
    // three-byte file those arguments cover all of it.
    EXPECT_EQ(util_->HexEncode(util_->FileHashBySlice(file.string(), d.mode, 1, 0)), d.hex);
  }
}

TEST_F(CommonUtilServiceTest, SnappyRoundTrip) {
  const std::string text(10000, 'x');
  const std::string packed = util_->SnappyCompress(text);
  // Ten thousand identical bytes compress well, so the packed form must be shorter.
  EXPECT_LT(packed.size(), text.size());
  EXPECT_EQ(util_->SnappyUncompress(packed), text);
}

TEST_F(CommonUtilServiceTest, FailuresPassThroughAsEmptyOrFalse) {
  EXPECT_EQ(util_->HexDecode("0g"), "");
  EXPECT_EQ(util_->Base64Decode("Zm9v!"), "");
  EXPECT_EQ(util_->SnappyUncompress("\xff\xff\xff\xff\xff not snappy"), "");
  // Mode 99 is none of the listed hash modes, so the digest is empty.
  EXPECT_EQ(util_->BufferHash("abc", static_cast<zvt::enHashMode>(99)), "");
  EXPECT_EQ(util_->FileHashBySlice((dir_ / "missing").string(), zvt::HASH_MD5, 0, 0), "");
  EXPECT_FALSE(util_->ZipDirectory((dir_ / "missing").string(), (dir_ / "a.zip").string()));
  EXPECT_FALSE(util_->ZipFileList({(dir_ / "missing").string()}, (dir_ / "b.zip").string()));
  EXPECT_FALSE(util_->UnzipArchive((dir_ / "missing.zip").string(), (dir_ / "out").string()));
}

TEST_F(CommonUtilServiceTest, ArchivesRoundTrip) {
  fs::create_directories(dir_ / "src" / "sub");
  WriteFile(dir_ / "src" / "one.txt", "one");
  // The explicit length 3 keeps the embedded NUL, so the round trip also covers binary content.
  WriteFile(dir_ / "src" / "sub" / "two.bin", std::string("t\0o", 3));

  ASSERT_TRUE(util_->ZipDirectory((dir_ / "src").string(), (dir_ / "dir.zip").string()));
  ASSERT_TRUE(util_->UnzipArchive((dir_ / "dir.zip").string(), (dir_ / "out1").string()));
  EXPECT_EQ(ReadFile(dir_ / "out1" / "one.txt"), "one");
  // The directory archive keeps relative paths, so sub/two.bin comes back under out1/sub.
  EXPECT_EQ(ReadFile(dir_ / "out1" / "sub" / "two.bin"), std::string("t\0o", 3));

  ASSERT_TRUE(
      util_->ZipFileList({(dir_ / "src" / "one.txt").string()}, (dir_ / "list.zip").string()));
  ASSERT_TRUE(util_->UnzipArchive((dir_ / "list.zip").string(), (dir_ / "out2").string()));
  // A listed file comes back at the top of the archive under its file name alone.
  EXPECT_EQ(ReadFile(dir_ / "out2" / "one.txt"), "one");
}

TEST_F(CommonUtilServiceTest, ClockFunctionsGiveWhatTheOperationsGive) {
  // Each reading through a pointer lies between two readings through the operation.
  const uint64_t count_before = util_->GetTickCountMs();
  const uint64_t count_through_pointer = util_->GetTickCountFunction()();
  const uint64_t count_after = util_->GetTickCountMs();
  EXPECT_LE(count_before, count_through_pointer);
  EXPECT_LE(count_through_pointer, count_after);

  const int64_t clock_before = util_->GetTickClockValue();
  const int64_t clock_through_pointer = util_->GetTickClockFunction()();
  const int64_t clock_after = util_->GetTickClockValue();
  EXPECT_LE(clock_before, clock_through_pointer);
  EXPECT_LE(clock_through_pointer, clock_after);
}

TEST_F(CommonUtilServiceTest, TickCountIsTheMonotonicClockInMilliseconds) {
  const uint64_t before = SteadyMs();
  const uint64_t ticks = util_->GetTickCountMs();
  const uint64_t after = SteadyMs();
  EXPECT_LE(before, ticks);
  EXPECT_LE(ticks, after);
}

TEST_F(CommonUtilServiceTest, ThreadNamesAndIdsOfTheCallingThread) {
  // Read on the main thread; the worker must see a different id.
  const int64_t main_id = util_->GetCurrentOsThreadId();
  std::thread worker([&] {
    const int64_t id = util_->GetCurrentOsThreadId();
    EXPECT_NE(id, main_id);
    EXPECT_TRUE(util_->SetCurrentThreadName("cu-worker"));
    EXPECT_EQ(util_->GetThreadNameById(id), "cu-worker");

    util_->RegisterCurrentThreadId();
    // The registry check takes the OS thread id, so registration is keyed by the same id that
    // GetCurrentOsThreadId gives.
    EXPECT_TRUE(zvt::CThreadUtil::IsPthreadIdRegistered(id));
    util_->UnregisterCurrentThreadId();
    EXPECT_FALSE(zvt::CThreadUtil::IsPthreadIdRegistered(id));
  });
  // Joining before the test ends keeps util_ alive for the whole worker.
  worker.join();
}

}  // namespace
