// CAlgorithmUtil: encodings, digests and the authenticated cipher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zvt/algorithm_util.h"

namespace {

using zvt::CAlgorithmUtil;
namespace fs = std::filesystem;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

std::string HexOf(const std::string& bytes) { return CAlgorithmUtil::toHex(bytes); }

TEST(AlgorithmHexTest, EncodesLowerCaseAndRoundTripsEveryByte) {
  EXPECT_EQ(HexOf(std::string("\x00\x7f\x80\xff\xab", 5)), "007f80ffab");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(CAlgorithmUtil::fromHex(HexOf(all)), all);
  EXPECT_EQ(CAlgorithmUtil::fromHex("00FFaB"), std::string("\x00\xff\xab", 3));
}

TEST(AlgorithmHexTest, RejectsBadInput) {
  for (const char* bad : {"abc", "0g", "zz", "12 4", "-1"}) {
    EXPECT_EQ(CAlgorithmUtil::fromHex(bad), "") << bad;
  }
}

// RFC 4648, section 10.
TEST(AlgorithmBase64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> kVectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    EXPECT_EQ(CAlgorithmUtil::toBase64(plain), encoded);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(encoded), plain);
  }
  const std::string binary = RandomBytes(1000, 7);
  EXPECT_EQ(CAlgorithmUtil::fromBase64(CAlgorithmUtil::toBase64(binary)), binary);
}

TEST(AlgorithmBase64Test, RejectsBadInput) {
  const char* kBad[] = {
      "Zg=",       // length not a multiple of 4
      "Zg==Zm8=",  // padding in the middle
      "Z===",      // too much padding
      "====",      //
      "Zm9v\n",    // white space
      "Zm9*",      // outside the alphabet
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      //
  };
  for (const char* bad : kBad) EXPECT_EQ(CAlgorithmUtil::fromBase64(bad), "") << bad;
}

// RFC 1321, appendix A.5.
TEST(AlgorithmHashTest, Md5Rfc1321Vectors) {
  const std::pair<const char*, const char*> kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890"
       "123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : kVectors) {
    EXPECT_EQ(HexOf(CAlgorithmUtil::GetBufferHash(text, zvt::HASH_MD5)), digest) << text;
  }
}

// FIPS 180 examples.
TEST(AlgorithmHashTest, ShaKnownAnswers) {
  const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    std::string text;
    zvt::enHashMode mode;
    const char* digest;
  };
  const Case kCases[] = {
      {"abc", zvt::HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", zvt::HASH_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {kTwoBlocks, zvt::HASH_SHA1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abc", zvt::HASH_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", zvt::HASH_SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kTwoBlocks, zvt::HASH_SHA256,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HexOf(CAlgorithmUtil::GetBufferHash(c.text, c.mode)), c.digest)
        << c.text << " mode " << c.mode;
  }
  EXPECT_EQ(CAlgorithmUtil::GetBufferHash("abc", static_cast<zvt::enHashMode>(3)), "");
}

class AlgorithmFileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvane_algo_" + std::to_string(std::random_device()()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
  }

  fs::path dir_;
};

// The file digest must cover the whole file whatever the slice size: short last slices, a
// file that ends exactly on a slice boundary, and the empty file.
TEST_F(AlgorithmFileHashTest, EqualsBufferHashAroundSliceBoundaries) {
  constexpr int64_t kSlice = 4096;
  const size_t kSizes[] = {0, 1, kSlice - 1, kSlice, kSlice + 1, 2 * kSlice, 3 * kSlice + 5};
  for (size_t size : kSizes) {
    const std::string content = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string path = WriteFile("f" + std::to_string(size), content);
    for (zvt::enHashMode mode : {zvt::HASH_MD5, zvt::HASH_SHA1, zvt::HASH_SHA256}) {
      const std::string expected = CAlgorithmUtil::GetBufferHash(content, mode);
      EXPECT_EQ(CAlgorithmUtil::GetFileHashBySlice_s(path, mode, kSlice, 0), expected)
          << "size " << size << " mode " << mode;
      // Pausing after every slice must not change the digest.
      EXPECT_EQ(CAlgorithmUtil::GetFileHashBySlice_s(path, mode, kSlice, 1), expected)
          << "size " << size << " mode " << mode;
    }
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, kSlice, 2),
              CAlgorithmUtil::GetBufferHash(content, zvt::HASH_MD5));
  }
}

TEST_F(AlgorithmFileHashTest, DefaultSliceAndFailures) {
  // Bigger than the default slice, so the default really reads more than once.
  const std::string content = RandomBytes((1 << 20) + 3, 11);
  const std::string path = WriteFile("big", content);
  const std::string expected = CAlgorithmUtil::GetBufferHash(content, zvt::HASH_MD5);
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, 0, 0), expected);
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, -5, 0), expected);

  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s((dir_ / "missing").string(), 0, 0), "");
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(dir_.string(), 0, 0), "");  // a directory
  EXPECT_EQ(CAlgorithmUtil::GetFileHashBySlice_s(path, static_cast<zvt::enHashMode>(9), 0, 0), "");
}

// The throttle holds hashing to its share of one core: with a clock that advances by a fixed
// work time per slice (the only clock reading a full slice makes), the pauses asked for are
// the work's rest at that share, collected until they reach the smallest pause. A last short
// slice ends the file without a pause; a file that ends on a slice boundary pays for its last
// full slice.
TEST_F(AlgorithmFileHashTest, ThrottleAsksForTheRestOfItsShareOfOneCore) {
  constexpr int64_t kSlice = 1024;
  struct Case {
    const char* name;
    double share;
    int64_t work_us;  // per slice
    size_t size;      // bytes
    std::vector<int64_t> pauses_us;
  };
  const Case cases[] = {
      // 4 ms of work earns 4 ms of rest: paid every second slice, 40 ms for 10 full slices.
      {"half a core", 0.5, 4000, 10 * kSlice + 100, std::vector<int64_t>(5, 8000)},
      // 2 ms of work earns 6 ms: paid after every full slice.
      {"a quarter", 0.25, 2000, 10 * kSlice + 1, std::vector<int64_t>(10, 6000)},
      // 1 ms earns 0.25 ms: 20 slices add up to the smallest pause; 40 full slices, 2 pauses.
      {"four fifths, ends on a boundary", 0.8, 1000, 40 * kSlice, {5000, 5000}},
      {"a whole core", 1.0, 4000, 10 * kSlice, {}},
      {"above a whole core", 2.0, 4000, 10 * kSlice, {}},
      // Nothing (or a negative share) would never finish: the smallest share is used.
      {"nothing", 0.0, 100, 3 * kSlice + 5, std::vector<int64_t>(3, 9900)},
      {"one short slice only", 0.5, 4000, kSlice - 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = RandomBytes(c.size, 7);
    const std::string path = WriteFile("throttled", content);
    int64_t clock_us = 0;
    std::vector<int64_t> pauses;
    CAlgorithmUtil::HashThrottle throttle;
    throttle.core_share = c.share;
    throttle.now_us = [&clock_us, &c] { return clock_us += c.work_us; };
    throttle.sleep_us = [&clock_us, &pauses](int64_t us) {
      pauses.push_back(us);
      clock_us += us;
    };
    EXPECT_EQ(CAlgorithmUtil::GetFileHashThrottled(path, zvt::HASH_MD5, kSlice, throttle),
              CAlgorithmUtil::GetBufferHash(content, zvt::HASH_MD5));
    EXPECT_EQ(pauses, c.pauses_us);
  }
}

TEST(AlgorithmAesTest, RoundTripsAndUsesAFreshNonce) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{100000}}) {
    const std::string plain = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    std::string sealed;
    ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt("key text", plain, sealed));
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    std::string opened = "stale";
    ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt("key text", sealed, opened));
    EXPECT_EQ(opened, plain);
  }
  std::string first, second;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt("k", "same text", first));
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt("k", "same text", second));
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
}

// A vector made by an independent AES-GCM implementation from the documented format:
// key SHA-256("orvane test key"), nonce 00..0b, plain text "host uuid 42##12".
TEST(AlgorithmAesTest, ReadsTheDocumentedFormat) {
  const std::string sealed = CAlgorithmUtil::fromHex(
      "000102030405060708090a0b736fa1010a6cec84e69807428bc04bd152b8f648d01b5cf8d2cf0ec03b1ebf5f");
  std::string plain;
  ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt("orvane test key", sealed, plain));
  EXPECT_EQ(plain, "host uuid 42##12");
}

TEST(AlgorithmAesTest, WrongKeyChangedByteOrCutInputFails) {
  const std::string plain = "the host uuid##13";
  std::string sealed;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt("right key", plain, sealed));

  std::vector<std::pair<std::string, std::string>> bad = {
      {"wrong key", sealed},
      {"right key", sealed.substr(0, sealed.size() - 1)},
      {"right key", sealed.substr(0, 27)},
      {"right key", ""},
      {"", sealed},
  };
  // One flipped bit in the nonce, the cipher text and the tag.
  for (size_t position : {size_t{0}, size_t{12}, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[position] = static_cast<char>(changed[position] ^ 0x01);
    bad.emplace_back("right key", changed);
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    std::string out = "stale";
    EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(bad[i].first, bad[i].second, out)) << "case " << i;
    EXPECT_EQ(out, "") << "case " << i;
  }
  std::string out;
  EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt("", plain, out));
}

}  // namespace
