// CNetUtil: the host's IPv4 addresses as dotted quads, appended to what the list holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvt/net_util.h"

namespace {

using zvt::CNetUtil;

// Four decimal numbers of 0..255 joined by dots, without leading zeros.
bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  // The loop runs while start <= size, so a trailing dot still produces an empty last part:
  // "1.2.3." fails on that empty part.
  while (start <= text.size()) {
    const size_t dot = text.find('.', start);
    // For the last part, dot is npos, and npos as the count takes the rest of the text.
    const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    // Rejects empty parts ("1..2.3"), parts longer than three digits, and leading zeros such as
    // "01", while "0" alone is allowed.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // By this point the part is at most three digits, so stoi cannot overflow; only the range 0 to
    // 255 is left to check.
    if (std::stoi(part) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Exactly four parts: "1.2.3" counts 3 and "1.2.3.4.5" counts 5.
  return parts == 4;
}

TEST(NetUtilTest, TheCheckOfTheTestKnowsADottedQuad) {
  for (const char* good : {"127.0.0.1", "10.20.255.0", "0.0.0.0"}) EXPECT_TRUE(IsDottedQuad(good));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "01.2.3.4", "::1"}) {
    EXPECT_FALSE(IsDottedQuad(bad)) << bad;
  }
}

TEST(NetUtilTest, AppendsTheHostsAddressesWithinTheLimit) {
  std::vector<std::string> list = {"kept"};
  // The limit of 256 leaves room for every address; the "kept" entry shows that addresses are
  // appended after what the list already held.
  ASSERT_TRUE(CNetUtil::ListLocalIPv4(list, 256));
  ASSERT_GE(list.size(), 2u) << "the host has no IPv4 address";
  EXPECT_EQ(list[0], "kept");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(IsDottedQuad(list[i])) << list[i];

  std::vector<std::string> one;
  // A limit of 1 still succeeds and stops after the first address.
  EXPECT_TRUE(CNetUtil::ListLocalIPv4(one, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], list[1]);  // the system's order is kept

  std::vector<std::string> none;
  // A limit of 0 returns false and leaves the list untouched.
  EXPECT_FALSE(CNetUtil::ListLocalIPv4(none, 0));
  EXPECT_TRUE(none.empty());
}

}  // namespace
