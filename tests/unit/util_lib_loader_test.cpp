/*
 * Loads a small test module from a path fixed at build time through CLibLoader, resolves its
 * counter function UtilTestModuleNext, and checks the loader's state and messages. Each loader is
 * used in one order: construct it with a path, call load(), then call resolve() and error();
 * isload() tells whether load() succeeded. The counter's returned value shows whether two resolves
 * reach the same loaded copy, and whether destroying a loader lets the next one start from a fresh
 * copy. The failure cases check that error() carries the system's reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_dir.h"
#include "zvt/file_util.h"
#include "zvt/lib_loader.h"

namespace {

using zvt::CLibLoader;
using NextFunction = int (*)();

const std::string kModulePath = UTIL_TEST_MODULE_PATH;

// Resolves by name and casts the untyped address to the module's signature; a missing symbol comes
// back null, so callers assert before calling through it.
NextFunction Next(CLibLoader& loader) {
  return reinterpret_cast<NextFunction>(loader.resolve("UtilTestModuleNext"));
}

TEST(LibLoaderTest, SuffixNamesTheModulesThisSystemBuilds) {
  const std::string suffix = zvt::LibrarySuffix();
  // The path must be longer than the suffix, or the subtraction below would wrap around and substr
  // would throw instead of failing the comparison.
  ASSERT_GT(kModulePath.size(), suffix.size());
  EXPECT_EQ(kModulePath.substr(kModulePath.size() - suffix.size()), suffix);
}

TEST(LibLoaderTest, ModuleStaysLoadedWhileTheLoaderLives) {
  {
    CLibLoader loader(kModulePath);
    // A freshly constructed loader has loaded nothing; only load() changes that.
    EXPECT_FALSE(loader.isload());
    ASSERT_TRUE(loader.load()) << loader.error();
    EXPECT_TRUE(loader.isload());
    EXPECT_TRUE(loader.load());  // loaded already
    NextFunction next = Next(loader);
    ASSERT_NE(next, nullptr) << loader.error();
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(Next(loader)(), 2);  // the same module, its state kept
    EXPECT_EQ(loader.error(), "");
  }
  // The destructor unloaded it: a new loader gets a fresh copy.
  CLibLoader again(kModulePath);
  ASSERT_TRUE(again.load()) << again.error();
  EXPECT_EQ(Next(again)(), 1);
}

TEST(LibLoaderTest, MissingSymbolIsNullWithTheLoadersMessage) {
  CLibLoader loader(kModulePath);
  ASSERT_TRUE(loader.load());
  // The module itself loaded, so this null comes from the absent export alone, and error() must
  // then name the symbol that was asked for.
  EXPECT_EQ(loader.resolve("InitCorvexModule"), nullptr);
  EXPECT_NE(loader.error().find("InitCorvexModule"), std::string::npos) << loader.error();
}

TEST(LibLoaderTest, FailuresSayWhy) {
  orvane_test::TempDir dir("util_lib_loader");
  const std::string text_file = dir / "not_a_module.so";
  ASSERT_TRUE(zvt::CFileUtil::WriteNewFile(text_file, "plain text, no module", false));
  struct Case {
    std::string path;
    const char* message_part;
  };
#if defined(_WIN32)
  // The system's text differs between Windows versions (and Wine); the path and the error
  // code do not: ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT.
  const Case cases[] = {
      {dir / "missing.so", "(error 126)"},
      {dir / "missing.so", "missing.so"},
      {text_file, "(error 193)"},
      {text_file, "not_a_module.so"},
  };
#else
  // On POSIX the cases check the system loader's own wording for a missing file, and the path for
  // a file that exists but is no module.
  const Case cases[] = {
      {dir / "missing.so", "No such file"},
      {text_file, "not_a_module.so"},
  };
#endif
  for (const Case& c : cases) {
    CLibLoader loader(c.path);
    EXPECT_FALSE(loader.load()) << c.path;
    EXPECT_FALSE(loader.isload());
    EXPECT_NE(loader.error().find(c.message_part), std::string::npos) << loader.error();
    // A failed load leaves nothing to resolve from, so even the module's real export comes back
    // null.
    EXPECT_EQ(loader.resolve("UtilTestModuleNext"), nullptr);
  }
}

}  // namespace
