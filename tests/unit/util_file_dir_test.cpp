/*
 * Tests the file and directory helpers CFileUtil, CDirUtil, CFileInfo and CDirCom inside a fresh
 * temporary directory: the kind of a path with and without symbolic links, bounded and
 * regular-only reads, replacing, appending and exclusive writes, permission modes, the
 * private-directory check, removal, listing, path resolution and names beyond ASCII. Files are
 * planted and read back through the fixture helpers and std::filesystem rather than through the
 * code under test. Links come from MakeLink with MAKE_LINK_OR_SKIP, which skips the test where the
 * C++ library cannot make them, or from MakeOsLink, which calls the system directly.
 * CurrentDirTest moves the process into dir_ in SetUp and back in TearDown, so relative paths in
 * its tests resolve against dir_.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fixtures/file_helpers.h"
#include "fixtures/temp_dir.h"
#include "zvt/dir_util.h"
#include "zvt/file_util.h"

namespace {

namespace fs = std::filesystem;
using zvt::CDirCom;
using zvt::CDirUtil;
using zvt::CFileUtil;

// Planted and read back past the code under test.
using orvane_test::EntryNames;
using orvane_test::ReadFile;
using orvane_test::WriteFile;

// Creates a symbolic link; false where this C++ library cannot (mingw's std::filesystem has no
// links at all), and the test that needs it is then skipped.
bool MakeLink(const std::string& target, const std::string& link) {
  // The error_code overload turns failure into a value; only the two "not supported" answers mean
  // skip, and any other error is thrown so that the test fails instead of being skipped without
  // notice.
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error == std::errc::function_not_supported || error == std::errc::operation_not_supported) {
    return false;
  }
  if (error) throw fs::filesystem_error("create_symlink", target, link, error);
  return true;
}

// A macro, not a function: GTEST_SKIP returns from the test body it appears in, and a helper
// function would only return from itself.
#define MAKE_LINK_OR_SKIP(target, link)                                       \
  if (!MakeLink(target, link)) {                                              \
    GTEST_SKIP() << "symbolic links cannot be created with this C++ library"; \
  }

class FileDirTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with its own empty directory
  // and names like "file" never meet across tests.
  orvane_test::TempDir dir_{"util_file_dir"};
};

// One path and the expected answers of IsFile, IsExists and IsDir for it.
struct KindCase {
  const char* name;
  bool is_file, exists, is_dir;
};

TEST_F(FileDirTest, KindsOfPath) {
  WriteFile(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  const KindCase cases[] = {
      {"file", true, true, false},
      {"dir", false, true, true},
      {"missing", false, false, false},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(CFileUtil::IsFile(dir_ / c.name), c.is_file) << c.name;
    EXPECT_EQ(CFileUtil::IsExists(dir_ / c.name), c.exists) << c.name;
    EXPECT_EQ(CDirUtil::IsDir(dir_ / c.name), c.is_dir) << c.name;
  }
}

// Links are judged by their targets: a link to a file is a file, a link to a directory a
// directory, and a link to a missing name is none of the three.
TEST_F(FileDirTest, KindsOfPathThroughLinks) {
  WriteFile(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  MAKE_LINK_OR_SKIP(dir_ / "file", dir_ / "link_to_file");
  MAKE_LINK_OR_SKIP(dir_ / "dir", dir_ / "link_to_dir");
  MAKE_LINK_OR_SKIP(dir_ / "missing", dir_ / "dangling");
  const KindCase cases[] = {
      {"link_to_file", true, true, false},
      {"link_to_dir", false, true, true},
      {"dangling", false, false, false},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(CFileUtil::IsFile(dir_ / c.name), c.is_file) << c.name;
    EXPECT_EQ(CFileUtil::IsExists(dir_ / c.name), c.exists) << c.name;
    EXPECT_EQ(CDirUtil::IsDir(dir_ / c.name), c.is_dir) << c.name;
  }
}

// The content has a NUL at index 1, so a read that stopped at the first zero byte would return "a"
// and fail. The limit is inclusive: 5 bytes pass with max 5 and fail with max 4.
TEST_F(FileDirTest, ReadFullFileHonoursTheLimit) {
  const std::string content("a\0b\nc", 5);
  WriteFile(dir_ / "data", content);
  WriteFile(dir_ / "empty", "");
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* name;
    uint64_t max;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"data", 5, true, content}, {"data", 104857600, true, content}, {"data", 4, false, ""},
      {"empty", 0, true, ""},     {"missing", 100, false, ""},        {"dir", 100, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max));
    // The "stale" and {'s'} prefills show that both overloads replace their output on every
    // outcome, and leave it empty on failure.
    std::string text = "stale";
    EXPECT_EQ(CFileUtil::ReadFullFile(dir_ / c.name, text, c.max), c.ok);
    EXPECT_EQ(text, c.expected);
    std::vector<char> bytes = {'s'};
    EXPECT_EQ(CFileUtil::ReadFullFile(dir_ / c.name, bytes, c.max), c.ok);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
  }
}

// The numbers 0 to 49999 take 238890 digits plus 50000 commas, 288890 bytes in all, so the read
// spans many buffers; one byte less than that as the limit must fail, which shows the limit is
// checked on the total.
TEST_F(FileDirTest, ReadFullFileReadsMoreThanOneBuffer) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += std::to_string(i) + ",";
  WriteFile(dir_ / "big", content);
  std::string text;
  ASSERT_TRUE(CFileUtil::ReadFullFile(dir_ / "big", text, content.size()));
  EXPECT_EQ(text, content);
  EXPECT_FALSE(CFileUtil::ReadFullFile(dir_ / "big", text, content.size() - 1));
}

// false replaces the whole content and true appends, creating a missing file in either mode; a
// missing parent directory is not created.
TEST_F(FileDirTest, WriteNewFileReplacesOrAppends) {
  const std::string path = dir_ / "counter";
  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "1", false));  // created
  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "24", false));
  EXPECT_EQ(ReadFile(path), "24");
  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "+more", true));
  EXPECT_EQ(ReadFile(path), "24+more");
  ASSERT_TRUE(CFileUtil::WriteNewFile(dir_ / "new_appended", "x", true));
  EXPECT_EQ(ReadFile(dir_ / "new_appended"), "x");
  // No temporary file is left beside the result.
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"counter", "new_appended"}));
  EXPECT_FALSE(CFileUtil::WriteNewFile(dir_ / "no_dir/file", "x", false));
  EXPECT_FALSE(CFileUtil::WriteNewFile(dir_ / "no_dir/file", "x", true));
}

// In both modes the write is refused, the target keeps its text and the link stays a link, so the
// link is neither followed nor replaced.
TEST_F(FileDirTest, WriteNewFileNeverWritesThroughASymlink) {
  WriteFile(dir_ / "target", "original");
  MAKE_LINK_OR_SKIP(dir_ / "target", dir_ / "link");
  for (bool append : {false, true}) {
    EXPECT_FALSE(CFileUtil::WriteNewFile(dir_ / "link", "evil", append)) << append;
    EXPECT_EQ(ReadFile(dir_ / "target"), "original") << append;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link")) << append;
  }
}

#if !defined(_WIN32)
// The permission bits of `path`.
unsigned ModeOf(const std::string& path) {
  // 010000 on failure is outside every permission mask, so a path that cannot be inspected never
  // matches an expected mode.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777 + 1;
  return static_cast<unsigned>(info.st_mode & 07777);
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back; copying is deleted so that
  // the restore happens once.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t saved_;
};

// Files the program writes get their mode from the program, not from a careless umask, and a
// replaced file that others could write loses that right.
TEST_F(FileDirTest, WrittenFilesAreNeverWritableByOthersWhateverTheUmask) {
  // With umask 0, a file opened with 0666 would stay world-writable; the expected 0644 shows the
  // mode is set by the code, and "private" keeps its 0600.
  const ScopedUmask open_umask(0);
  ASSERT_TRUE(CFileUtil::WriteNewFile(dir_ / "replaced", "1", false));
  ASSERT_TRUE(CFileUtil::WriteNewFile(dir_ / "appended", "1", true));
  WriteFile(dir_ / "was_open", "old");
  ASSERT_EQ(::chmod((dir_ / "was_open").c_str(), 0666), 0);
  ASSERT_TRUE(CFileUtil::WriteNewFile(dir_ / "was_open", "new", false));
  WriteFile(dir_ / "private", "old");
  ASSERT_EQ(::chmod((dir_ / "private").c_str(), 0600), 0);
  ASSERT_TRUE(CFileUtil::WriteNewFile(dir_ / "private", "new", false));
  const struct {
    const char* name;
    unsigned mode;
  } cases[] = {{"replaced", 0644}, {"appended", 0644}, {"was_open", 0644}, {"private", 0600}};
  for (const auto& c : cases) EXPECT_EQ(ModeOf(dir_ / c.name), c.mode) << c.name;
}

// mode 0 means the directory is not made, which gives the missing case; a refused path's reason
// must contain the path and the mode as four octal digits, e.g. 01777 shown as "1777", so the
// sticky bit does not excuse write access for others.
TEST_F(FileDirTest, CheckPrivateDirRefusesWhatOthersCouldChange) {
  const std::string file = dir_ / "a_file";
  WriteFile(file, "x");
  struct Case {
    const char* name;
    unsigned mode;       // 0: not made here
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {"owner_only", 0700, nullptr},
      {"readable_by_all", 0755, nullptr},
      {"group_writable", 0775, "is writable by group or others (mode 0775)"},
      {"world_writable", 0757, "is writable by group or others (mode 0757)"},
      {"sticky_tmp_like", 01777, "is writable by group or others (mode 1777)"},
      {"missing", 0, "cannot inspect directory"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    // MakeDirPath's mode passes through the umask; chmod then sets the exact bits of the case.
    if (c.mode != 0) {
      ASSERT_TRUE(CDirUtil::MakeDirPath(path));
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    std::string why = "stale";
    EXPECT_EQ(CDirUtil::CheckPrivateDir(path, &why), c.reason == nullptr) << c.name;
    if (c.reason == nullptr) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why.find(path), std::string::npos) << c.name << ": " << why;
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
  }
  // A regular file's reason reads "<path> is not a directory", with no "directory " in front,
  // unlike the link and owner reasons.
  std::string why;
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(file, &why));
  EXPECT_EQ(why, file + " is not a directory");
  // A null reason is allowed. A link is refused even when it leads to a private directory:
  // whoever may change the link chooses where the program writes.
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(dir_ / "group_writable", nullptr));
  // A skip here still leaves the checks above counted, since they have already run.
  MAKE_LINK_OR_SKIP(dir_ / "owner_only", dir_ / "link");
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(dir_ / "link", &why));
  EXPECT_EQ(why, "directory " + dir_ / "link" + " is a symbolic link");
}

// chown to another uid needs root, so other users skip; the reason names the owner's uid as a
// number.
TEST_F(FileDirTest, CheckPrivateDirRefusesAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  const std::string path = dir_ / "foreign";
  ASSERT_TRUE(CDirUtil::MakeDirPath(path));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(path, &why));
  EXPECT_EQ(why, "directory " + path + " belongs to uid 65534");
}
#else
// Windows: a junction or link in the directory's place is refused; a plain directory passes.
TEST_F(FileDirTest, CheckPrivateDirRefusesWhatIsNoPlainDirectory) {
  std::string why;
  // The temporary directory itself must pass, since it is a plain directory.
  EXPECT_TRUE(CDirUtil::CheckPrivateDir(dir_.path(), &why)) << why;
  WriteFile(dir_ / "a_file", "x");
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(dir_ / "a_file", &why));
  EXPECT_EQ(why, dir_ / "a_file" + " is not a directory");
  EXPECT_FALSE(CDirUtil::CheckPrivateDir(dir_ / "missing", &why));
  EXPECT_NE(why.find("cannot inspect directory"), std::string::npos) << why;
}
#endif

// RemoveFile removes regular files only: a directory and a missing name give false, and the
// directory is still listed afterwards.
TEST_F(FileDirTest, RemoveFile) {
  WriteFile(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  EXPECT_TRUE(CFileUtil::RemoveFile(dir_ / "file"));
  EXPECT_FALSE(CFileUtil::RemoveFile(dir_ / "dir"));
  EXPECT_FALSE(CFileUtil::RemoveFile(dir_ / "missing"));
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"dir"}));
}

// Only the link's own entry goes; the target stays as the single entry.
TEST_F(FileDirTest, RemoveFileRemovesALinkNotItsTarget) {
  WriteFile(dir_ / "target", "x");
  MAKE_LINK_OR_SKIP(dir_ / "target", dir_ / "link");
  EXPECT_TRUE(CFileUtil::RemoveFile(dir_ / "link"));
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"target"}));
}

// fileName is the text after the last '/', dirPath the text before it without the slash; a name
// with no '/' is its own fileName.
TEST_F(FileDirTest, FileInfo) {
  EXPECT_EQ(zvt::CFileInfo("/a/bp_dump/Orvane_2025_3_5.dmp").fileName(), "Orvane_2025_3_5.dmp");
  EXPECT_EQ(zvt::CFileInfo("/a/bp_dump/Orvane_2025_3_5.dmp").dirPath(), "/a/bp_dump");
  EXPECT_EQ(zvt::CFileInfo("plain").fileName(), "plain");
}

// Doubled and trailing separators are accepted; an existing directory counts as success, while a
// file in the way, or as a parent, and an empty path fail.
TEST_F(FileDirTest, MakeDirPathCreatesTheWholeChain) {
  EXPECT_TRUE(CDirUtil::MakeDirPath(dir_ / "a/b//c/"));
  EXPECT_TRUE(CDirUtil::IsDir(dir_ / "a/b/c"));
  EXPECT_TRUE(CDirUtil::MakeDirPath(dir_ / "a/b/c"));  // already there
  WriteFile(dir_ / "file", "x");
  EXPECT_FALSE(CDirUtil::MakeDirPath(dir_ / "file"));
  EXPECT_FALSE(CDirUtil::MakeDirPath(dir_ / "file/sub"));
  EXPECT_FALSE(CDirUtil::MakeDirPath(""));
}

// Everything below is removed, nested directories included, but the directory itself stays; a
// missing directory gives false.
TEST_F(FileDirTest, RemoveAllDirFileEmptiesButKeepsTheDirectory) {
  const std::string sdate = dir_ / "sdate";
  fs::create_directories(sdate + "/sub/deeper");
  WriteFile(sdate + "/dump_2025311", "3");
  WriteFile(sdate + "/sub/deeper/f", "x");
  EXPECT_TRUE(CDirUtil::RemoveAllDirFile(sdate));
  EXPECT_TRUE(CDirUtil::IsDir(sdate));
  EXPECT_TRUE(EntryNames(sdate).empty());
  EXPECT_FALSE(CDirUtil::RemoveAllDirFile(dir_ / "missing"));
}

// The link is removed as an entry and not entered: "keep" in the other temporary directory
// survives.
TEST_F(FileDirTest, RemoveAllDirFileRemovesLinksButNotWhatTheyPointTo) {
  orvane_test::TempDir outside("util_file_dir_outside");
  WriteFile(outside / "keep", "x");
  const std::string sdate = dir_ / "sdate";
  fs::create_directories(sdate);
  MAKE_LINK_OR_SKIP(outside.path(), sdate + "/link_out");
  EXPECT_TRUE(CDirUtil::RemoveAllDirFile(sdate));
  EXPECT_TRUE(EntryNames(sdate).empty());
  EXPECT_EQ(ReadFile(outside / "keep"), "x");
}

// Created as b, a, zazo but listed sorted by name; the file "cmd" is left out, full paths are
// returned, a trailing '/' on the root adds no second one, and a missing root gives an empty list.
TEST_F(FileDirTest, ChildDirPathsAreSortedDirectoriesOnly) {
  const std::string root = dir_ / "plugin";
  fs::create_directories(root + "/b");
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/zazo");
  WriteFile(root + "/cmd", "x");
  const std::vector<std::string> expected = {root + "/a", root + "/b", root + "/zazo"};
  EXPECT_EQ(CDirUtil::GetChildDirPath(root), expected);
  EXPECT_EQ(CDirUtil::GetChildDirPath(root + "/"), expected);
  EXPECT_TRUE(CDirUtil::GetChildDirPath(dir_ / "missing").empty());
}

// Changes the process's current directory for one test and restores it afterwards.
class CurrentDirTest : public FileDirTest {
 protected:
  // saved_ is read before the change; here_ is read back after it, because the system may spell
  // dir_ differently, e.g. with links resolved.
  void SetUp() override {
    saved_ = CDirUtil::GetCurrentDir();
    ASSERT_TRUE(CDirUtil::SetCurrentDir(dir_.path()));
    here_ = CDirUtil::GetCurrentDir();
  }
  void TearDown() override { CDirUtil::SetCurrentDir(saved_); }

  std::string saved_;
  std::string here_;  // dir_ as the system spells the current directory
};

// A failed SetCurrentDir leaves the current directory where it was.
TEST_F(CurrentDirTest, SetCurrentDir) {
  // Compared as paths: the library spells the current directory with '/' on every system.
  EXPECT_EQ(fs::path(here_), fs::canonical(dir_.path()));
  EXPECT_FALSE(CDirUtil::SetCurrentDir(dir_ / "missing"));
  EXPECT_EQ(CDirUtil::GetCurrentDir(), here_);
}

// "" resolves to the current directory itself; "/opt//x/./y/.." loses the doubled '/' and the "."
// to give "/opt/x/y/..", and ".." then drops "y" to give "/opt/x".
TEST_F(CurrentDirTest, AbsolutePathResolvesAgainstTheCurrentDirectory) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"./data", here_ + "/data"},
      {"../plugin", fs::path(here_).parent_path().string() + "/plugin"},
      {"", here_},
      {"/opt//x/./y/..", "/opt/x"},
#ifdef _WIN32
      // Windows: '\\' separates as well, and the path comes back with '/' only.
      {"..\\plugin", fs::path(here_).parent_path().generic_string() + "/plugin"},
      {"data\\x\\..\\y\\", here_ + "/data/y"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CDirCom(c.path).absolutePath(), c.expected) << '"' << c.path << '"';
  }
}

// A CDirCom holds its own path: cd resolves relative to it, a failed cd keeps the old path, an
// absolute argument replaces it, and setPath resolves ".." the same way.
TEST_F(CurrentDirTest, CdMovesOnlyIntoExistingDirectories) {
  fs::create_directories(dir_ / "bin/sub");
  CDirCom dir("bin");
  EXPECT_TRUE(dir.cd("sub"));
  EXPECT_EQ(dir.absolutePath(), here_ + "/bin/sub");
  EXPECT_FALSE(dir.cd("missing"));
  EXPECT_EQ(dir.absolutePath(), here_ + "/bin/sub");
  EXPECT_TRUE(dir.cd("../"));
  EXPECT_EQ(dir.absolutePath(), here_ + "/bin");
  EXPECT_TRUE(dir.cd(here_));
  EXPECT_EQ(dir.absolutePath(), here_);
  dir.setPath("bin/sub/../..");
  EXPECT_EQ(dir.absolutePath(), here_);
}

// mkpath(".") creates the object's own path and "x/y" the chain below it; a file with the object's
// name makes it fail.
TEST_F(CurrentDirTest, MkpathCreatesBelowThePath) {
  CDirCom dir("global/data");
  EXPECT_TRUE(dir.mkpath("."));
  EXPECT_TRUE(CDirUtil::IsDir(here_ + "/global/data"));
  EXPECT_TRUE(dir.mkpath("x/y"));
  EXPECT_TRUE(CDirUtil::IsDir(here_ + "/global/data/x/y"));
  WriteFile(dir_ / "file", "x");
  EXPECT_FALSE(CDirCom("file").mkpath("."));
}

// ---- Reads of regular files only, and exclusive creation

#ifdef _WIN32
// mingw's std::filesystem makes no links; Windows itself may (unprivileged where allowed).
bool MakeOsLink(const std::string& target, const std::string& link) {
  // Each byte is widened on its own, so both paths must be ASCII.
  const std::wstring wide_target(target.begin(), target.end());
  const std::wstring wide_link(link.begin(), link.end());
  // Some systems answer success without making the link: only a link that is there counts.
  return CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
         GetFileAttributesW(wide_link.c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
// symlink makes the link even when the target does not exist, as the dangling case needs.
bool MakeOsLink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
#endif

// With limit 10, "abc" reads and "big" (11 bytes) is too large; a link to a regular file is
// refused as not regular, so it is not followed, and its row is skipped where no link could be
// made.
TEST_F(FileDirTest, ReadRegularFileReadsOnlyARegularFileItself) {
  using Status = CFileUtil::ReadStatus;
  WriteFile(dir_ / "file", "abc");
  WriteFile(dir_ / "big", std::string(11, 'b'));
  fs::create_directory(dir_ / "dir");
  const bool linked = MakeOsLink(dir_ / "file", dir_ / "link");
#ifndef _WIN32
  // A FIFO nobody writes to: a plain open would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
#endif
  const struct {
    const char* name;
    Status status;
    const char* content;
  } cases[] = {
      {"file", Status::kOk, "abc"},      {"big", Status::kTooLarge, ""},
      {"missing", Status::kMissing, ""}, {"dir", Status::kNotRegular, ""},
      {"link", Status::kNotRegular, ""},
#ifndef _WIN32
      {"fifo", Status::kNotRegular, ""},
#endif
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "link" && !linked) continue;
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(CFileUtil::ReadRegularFile(dir_ / c.name, out, 10), c.status);
    EXPECT_EQ(out, c.content);
  }
  // The link's target is read through its own name only.
  EXPECT_EQ(ReadFile(dir_ / "file"), "abc");
}

// Creation is exclusive: a second call fails and keeps "fresh", a directory is refused, and a
// dangling link is refused without "elsewhere" appearing, so the link is not followed.
TEST_F(FileDirTest, CreateNewFileNeverReplacesAnything) {
  EXPECT_TRUE(CFileUtil::CreateNewFile(dir_ / "new", "fresh"));
  EXPECT_EQ(ReadFile(dir_ / "new"), "fresh");
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"new"}));  // no temporary left
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  EXPECT_FALSE(CFileUtil::CreateNewFile(dir_ / "new", "second"));
  EXPECT_EQ(ReadFile(dir_ / "new"), "fresh");
  fs::create_directory(dir_ / "dir");
  EXPECT_FALSE(CFileUtil::CreateNewFile(dir_ / "dir", "x"));
  if (MakeOsLink(dir_ / "elsewhere", dir_ / "dangling")) {
    EXPECT_FALSE(CFileUtil::CreateNewFile(dir_ / "dangling", "through"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  }
  std::vector<std::string> names = EntryNames(dir_.path());
  // "dangling" exists only where the link could be made, so it is removed before comparing.
  names.erase(std::remove(names.begin(), names.end(), "dangling"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "new"}));
}

}  // namespace

// ---- Names beyond ASCII: narrow paths are in the local code page (Windows: the ANSI code page)

// "Zürich-€" in the local code page; empty when the code page cannot write it.
std::string NonAsciiName() {
#ifdef _WIN32
  const wchar_t* wide = L"Z\u00fcrich-\u20ac";
  // For CP_UTF8, WideCharToMultiByte requires flags 0 and a null lpUsedDefaultChar, so
  // WC_NO_BEST_FIT_CHARS and the loss report are used only for other code pages.
  const bool utf8 = GetACP() == CP_UTF8;
  BOOL lost = FALSE;
  char narrow[64];
  // Length -1 converts the terminating NUL too, so narrow is a C string when n > 0; any replaced
  // character sets lost and makes the result empty, which skips the test.
  const int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, narrow,
                                    sizeof(narrow), nullptr, utf8 ? nullptr : &lost);
  return n > 0 && !lost ? std::string(narrow) : std::string();
#else
  return "Z\xc3\xbcrich-\xe2\x82\xac";
#endif
}

// True when the system itself holds "Zürich-€" in `dir` (an ASCII path): on Windows asked
// through the wide API, so a name stored in another spelling does not count.
bool SystemHoldsNonAsciiName(const std::string& dir) {
#ifdef _WIN32
  // Asked through the wide API, so a name stored in another spelling does not count.
  const std::wstring path = std::wstring(dir.begin(), dir.end()) + L"\\Z\u00fcrich-\u20ac";
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  return fs::exists(dir + "/" + NonAsciiName());
#endif
}

// Each helper is run once on a non-ASCII directory and file name, so none of them may pass the
// name through a conversion that changes it.
TEST_F(FileDirTest, NamesBeyondAsciiAreTheSystemsNames) {
  const std::string name = NonAsciiName();
  if (name.empty()) GTEST_SKIP() << "the local code page has no u-umlaut or euro sign";
  const std::string sub = dir_ / name;
  ASSERT_TRUE(CDirUtil::MakeDirPath(sub + "/inner"));
  EXPECT_TRUE(SystemHoldsNonAsciiName(dir_.path()));
  EXPECT_TRUE(CDirUtil::IsDir(sub));
  EXPECT_EQ(CDirUtil::GetChildDirPath(dir_.path()), std::vector<std::string>{sub});
  EXPECT_EQ(CDirUtil::GetChildDirPath(sub), std::vector<std::string>{sub + "/inner"});

  const std::string file = sub + "/" + name + ".txt";
  ASSERT_TRUE(CFileUtil::WriteNewFile(file, "first ", false));
  ASSERT_TRUE(CFileUtil::WriteNewFile(file, "second", true));
  EXPECT_TRUE(CFileUtil::IsFile(file));
  EXPECT_TRUE(CFileUtil::IsExists(file));
  std::string out;
  EXPECT_TRUE(CFileUtil::ReadFullFile(file, out, 100));
  EXPECT_EQ(out, "first second");
  EXPECT_EQ(CFileUtil::ReadRegularFile(file, out, 100), CFileUtil::ReadStatus::kOk);
  const std::string renamed = sub + "/inner/" + name;
  ASSERT_TRUE(CFileUtil::RenameFile(file, renamed));
  EXPECT_FALSE(CFileUtil::IsExists(file));
  EXPECT_TRUE(CFileUtil::IsFile(renamed));
  EXPECT_TRUE(CFileUtil::CreateNewFile(file, "again"));
  EXPECT_TRUE(CFileUtil::RemoveFile(file));
  EXPECT_FALSE(CFileUtil::IsExists(file));

  const std::string before = CDirUtil::GetCurrentDir();
  ASSERT_TRUE(CDirUtil::SetCurrentDir(sub));
  const std::string here = CDirUtil::GetCurrentDir();
  ASSERT_TRUE(CDirUtil::SetCurrentDir(before));
  // The current directory must end in "/" plus the name, taken as the last name.size() + 1
  // characters.
  EXPECT_EQ(here.substr(here.size() - name.size() - 1), "/" + name);

  EXPECT_TRUE(CDirUtil::RemoveAllDirFile(sub));
  EXPECT_TRUE(CDirUtil::GetChildDirPath(sub).empty());
  EXPECT_FALSE(CFileUtil::IsExists(renamed));
}

#ifdef _WIN32
// A name the code page cannot hold comes back with '?' for the character, never as the "best
// fit" look-alike: "\u0100bc" would otherwise read as "Abc", another directory beside it.
TEST_F(FileDirTest, ANameTheCodePageCannotHoldNamesNoOtherFile) {
  BOOL lost = FALSE;
  char narrow[8];
  // Skipped where the code page is UTF-8 or can write A-macron, since then the name converts
  // without loss.
  if (GetACP() == CP_UTF8 ||
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u0100", -1, narrow, sizeof(narrow),
                          nullptr, &lost) <= 0 ||
      !lost) {
    GTEST_SKIP() << "the ANSI code page holds A-macron";
  }
  const std::wstring wide_dir(dir_.path().begin(), dir_.path().end());
  ASSERT_TRUE(CreateDirectoryW((wide_dir + L"\\\u0100bc").c_str(), nullptr));
  // "Abc" is made beside the A-macron directory; the listing must return "?bc" for that one and
  // "Abc" separately, sorted with '?' (0x3F) before 'A' (0x41), and "?bc" names no directory,
  // since '?' cannot appear in a Windows file name.
  ASSERT_TRUE(CDirUtil::MakeDirPath(dir_ / "Abc"));
  const std::string prefix = dir_.path() + "/";
  EXPECT_EQ(CDirUtil::GetChildDirPath(dir_.path()),
            (std::vector<std::string>{prefix + "?bc", prefix + "Abc"}));
  EXPECT_FALSE(CDirUtil::IsDir(prefix + "?bc"));
}
#endif
