// The named lock of the single-instance guard: a second holder is refused while the first
// lives, in the same process and in another one, and the name is free again once its holder
// has released it or ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures/temp_dir.h"
#include "zvt/named_mutex.h"

namespace {

using zvt::CNamedMutex;

// One name per test program; on POSIX the lock files go into a directory of the test's own.
constexpr char kName[] = "ins_Orvane_util_named_mutex_test";

class NamedMutexTest : public testing::Test {
 protected:
  CNamedMutex::Result Acquire(std::unique_ptr<CNamedMutex>* out, const std::string& name = kName) {
    std::string error;
    const CNamedMutex::Result result = CNamedMutex::Acquire(name, options_, *out, error);
    if (result == CNamedMutex::Result::kFailed) ADD_FAILURE() << error;
    return result;
  }
  // In a child process: ends it with 0 when the lock was taken, 1 when another holds it, 2 on
  // a failure, without releasing anything.
  void AcquireAndEnd() {
    std::unique_ptr<CNamedMutex> lock;
    std::string error;
    const CNamedMutex::Result result = CNamedMutex::Acquire(kName, options_, lock, error);
    lock.release();  // the process ends holding it
    std::_Exit(result == CNamedMutex::Result::kAcquired        ? 0
               : result == CNamedMutex::Result::kAlreadyExists ? 1
                                                               : 2);
  }

  orvane_test::TempDir dir_{"util_named_mutex"};
  CNamedMutex::Options options_{dir_.path(), ""};
};

TEST_F(NamedMutexTest, ASecondHolderIsRefusedUntilTheFirstReleases) {
  std::unique_ptr<CNamedMutex> first;
  ASSERT_EQ(Acquire(&first), CNamedMutex::Result::kAcquired);
  ASSERT_NE(first, nullptr);

  std::unique_ptr<CNamedMutex> second;
  EXPECT_EQ(Acquire(&second), CNamedMutex::Result::kAlreadyExists);
  EXPECT_EQ(second, nullptr);
  // Another name is another lock.
  std::unique_ptr<CNamedMutex> other;
  EXPECT_EQ(Acquire(&other, std::string(kName) + "_other"), CNamedMutex::Result::kAcquired);

  first.reset();
  EXPECT_EQ(Acquire(&second), CNamedMutex::Result::kAcquired);
}

TEST_F(NamedMutexTest, AnotherProcessSeesTheHolderAndAnEndedHolderBlocksNobody) {
  // A death-test child either forks from here (POSIX) or runs this test again from its start
  // (Windows), where this first acquire already finds the parent's lock; only the parent's
  // result is checked, after the child.
  std::unique_ptr<CNamedMutex> held;
  const CNamedMutex::Result parent_result = Acquire(&held);
  EXPECT_EXIT(AcquireAndEnd(), testing::ExitedWithCode(1), "");
  EXPECT_EQ(parent_result, CNamedMutex::Result::kAcquired);
  held.reset();

  // A holder that ends without releasing leaves the name free.
  EXPECT_EXIT(AcquireAndEnd(), testing::ExitedWithCode(0), "");
  std::unique_ptr<CNamedMutex> after;
  EXPECT_EQ(Acquire(&after), CNamedMutex::Result::kAcquired);
}

}  // namespace
