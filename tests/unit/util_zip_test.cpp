// CZipUtil: zlib and Snappy buffers, zip archives and their guarded extraction.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>
#include <zip.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/file_helpers.h"
#include "zvt/zip_util.h"

namespace {

using orvane_test::ReadFile;
using orvane_test::WriteFileCreatingDirs;
using zvt::CZipUtil;
namespace fs = std::filesystem;

std::string RandomBytes(size_t size, uint32_t seed, int alphabet = 256) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() % alphabet);
  return bytes;
}

// Random data of three kinds: incompressible, compressible (small alphabet), and empty.
std::vector<std::string> Samples() {
  return {RandomBytes(100000, 1), RandomBytes(300000, 2, 4), std::string(1, 'x'),
          RandomBytes(70000, 3, 16) + std::string(70000, '\0')};
}

TEST(ZipBufferTest, LargeInputsDeflatedInPiecesAreOneStream) {
  // Sizes around the parallel threshold and not divisible by the piece count; content that
  // repeats across piece boundaries, so a piece that wrongly referred back into another
  // piece's history would inflate to different bytes.
  const size_t threshold = CZipUtil::kParallelZlibBytes;
  const std::string pattern = RandomBytes(40000, 6, 64);
  for (size_t size : {threshold - 1, threshold, threshold + 7, 3 * threshold + 1}) {
    SCOPED_TRACE(size);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
      data += pattern;
      data += RandomBytes(9000, static_cast<uint32_t>(data.size()));
      data += std::string(20000, '\0');
    }
    data.resize(size);
    const std::string packed = CZipUtil::zlibCompress(data);
    ASSERT_FALSE(packed.empty());
    EXPECT_LT(packed.size(), data.size() / 3 * 2);  // the zero runs still compress
    EXPECT_EQ(CZipUtil::zlibUncompress(packed), data);
  }
}

TEST(ZipBufferTest, ZlibRoundTripsAndRejectsCorruptInput) {
  for (const std::string& data : Samples()) {
    const std::string packed = CZipUtil::zlibCompress(data);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(CZipUtil::zlibUncompress(packed), data);
  }
  EXPECT_EQ(CZipUtil::zlibUncompress(CZipUtil::zlibCompress("")), "");

  const std::string packed = CZipUtil::zlibCompress(RandomBytes(50000, 4, 8));
  std::string flipped = packed;
  flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
  const std::string kCorrupt[] = {
      packed.substr(0, packed.size() - 1),  // cut short (Adler-32 missing a byte)
      packed.substr(0, packed.size() / 2),  // cut in the middle of the data
      packed + "x",                         // trailing bytes
      flipped,                              // changed data
      RandomBytes(1000, 5),                 // not zlib at all
      "",
  };
  for (size_t i = 0; i < sizeof(kCorrupt) / sizeof(kCorrupt[0]); ++i) {
    EXPECT_EQ(CZipUtil::zlibUncompress(kCorrupt[i]), "") << "case " << i;
  }
}

TEST(ZipBufferTest, SnappyRoundTripsAndRejectsCorruptInput) {
  for (const std::string& data : Samples()) {
    EXPECT_EQ(CZipUtil::UnCompressBySnappy(CZipUtil::CompressBySnappy(data)), data);
  }
  const std::string packed = CZipUtil::CompressBySnappy(RandomBytes(50000, 6, 8));
  const std::string kCorrupt[] = {
      packed.substr(0, packed.size() - 1),
      packed.substr(0, 10),
      std::string("\xff\xff\xff\xff\x0f", 5) + "abc",  // declares 4 GiB of output
      RandomBytes(1000, 7),
      "",
  };
  for (size_t i = 0; i < sizeof(kCorrupt) / sizeof(kCorrupt[0]); ++i) {
    EXPECT_EQ(CZipUtil::UnCompressBySnappy(kCorrupt[i]), "") << "case " << i;
  }
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("orvane_zip_" + std::to_string(std::random_device()()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Relative path -> content ("<dir>" for a directory) of everything below `dir`.
  static std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      std::string name = entry.path().lexically_relative(dir).generic_u8string();
      tree[name] = entry.is_directory() ? "<dir>" : ReadFile(entry.path());
    }
    return tree;
  }
  // Builds an archive with libzip directly, with whatever entry names a hostile tool could
  // write. `symlink` marks the entry as a Unix symbolic link.
  void MakeArchive(const fs::path& path, const std::vector<std::pair<std::string, bool>>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, symlink] : entries) {
      static const char kContent[] = "payload";
      zip_source_t* source = zip_source_buffer(archive, kContent, sizeof(kContent) - 1, 0);
      zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
      ASSERT_GE(index, 0) << name;
      if (symlink) {
        ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                   ZIP_OPSYS_UNIX, 0120777u << 16),
                  0);
      }
    }
    ASSERT_EQ(zip_close(archive), 0);
  }

  fs::path root_;
};

TEST_F(ZipArchiveTest, DirectoryRoundTrip) {
  const fs::path source = root_ / "src";
  WriteFileCreatingDirs(source / "a.txt", "alpha");
  WriteFileCreatingDirs(source / "sub" / "b.bin", RandomBytes(200000, 8));
  WriteFileCreatingDirs(source / "sub" / "deeper" / "c", "");
  fs::create_directories(source / "empty");
  const auto expected = Tree(source);
  // Zipping a directory into an archive inside it must not pick up the archive itself.
  const fs::path inside = source / "self.zip";
  ASSERT_TRUE(CZipUtil::DirzipFile(source.string(), inside.string()));
  ASSERT_TRUE(CZipUtil::UnZipFile(inside.string(), (root_ / "out1").string()));
  EXPECT_EQ(Tree(root_ / "out1"), expected);
  fs::remove(inside);

  const fs::path archive = root_ / "tree.zip";
  ASSERT_TRUE(CZipUtil::DirzipFile(source.string(), archive.string()));
  ASSERT_TRUE(CZipUtil::UnZipFile(archive.string(), (root_ / "out2").string()));
  EXPECT_EQ(Tree(root_ / "out2"), expected);

  fs::create_directories(root_ / "nothing");
  ASSERT_TRUE(CZipUtil::DirzipFile((root_ / "nothing").string(), (root_ / "e.zip").string()));
  ASSERT_TRUE(CZipUtil::UnZipFile((root_ / "e.zip").string(), (root_ / "out3").string()));
  EXPECT_TRUE(Tree(root_ / "out3").empty());

  EXPECT_FALSE(CZipUtil::DirzipFile((root_ / "missing").string(), (root_ / "m.zip").string()));
  EXPECT_FALSE(fs::exists(root_ / "m.zip"));
}

// `path` as the library takes it: in the local code page (Windows: the ANSI code page); empty
// when the code page cannot write it.
std::string Narrow(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL lost = FALSE;
  const int size = WideCharToMultiByte(CP_ACP, flags, wide.c_str(), -1, nullptr, 0, nullptr,
                                       utf8 ? nullptr : &lost);
  if (size <= 0 || lost) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, flags, wide.c_str(), -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(size) - 1);
  return narrow;
#else
  return path.string();
#endif
}

// The archive, the tree, its members and the destination all named "Zürich-€".
TEST_F(ZipArchiveTest, PathsAndNamesBeyondAsciiRoundTrip) {
  const fs::path name = fs::u8path("Z\xc3\xbcrich-\xe2\x82\xac");
  if (Narrow(root_ / name).empty()) GTEST_SKIP() << "the local code page has no u-umlaut or euro";
  const fs::path source = root_ / name / "src";
  WriteFileCreatingDirs(source / name / "f.txt", "umlaut");
  const auto expected = Tree(source);
  ASSERT_EQ(expected.count("Z\xc3\xbcrich-\xe2\x82\xac/f.txt"), 1U);
  const std::string archive = Narrow(root_ / name / "tree.zip");
  ASSERT_TRUE(CZipUtil::DirzipFile(Narrow(source), archive));
  ASSERT_TRUE(CZipUtil::UnZipFile(archive, Narrow(root_ / name / "out")));
  EXPECT_EQ(Tree(root_ / name / "out"), expected);

  const std::string list = Narrow(root_ / name / "list.zip");
  ASSERT_TRUE(CZipUtil::ZipFiles({Narrow(source / name)}, list));
  ASSERT_TRUE(CZipUtil::UnZipFile(list, Narrow(root_ / "out2")));
  EXPECT_EQ(ReadFile(root_ / "out2" / name / "f.txt"), "umlaut");
}

#ifndef _WIN32
// Archives and what is extracted from them get the library's modes, not 0666/0777 less a
// careless umask: nobody but the owner may write them.
TEST_F(ZipArchiveTest, WrittenFilesAndDirectoriesAreNotWritableByOthersWhateverTheUmask) {
  const fs::path source = root_ / "src";
  WriteFileCreatingDirs(source / "sub" / "a.txt", "alpha");
  fs::create_directories(root_ / "nothing");
  const mode_t saved = ::umask(0);
  const bool zipped = CZipUtil::DirzipFile(source.string(), (root_ / "tree.zip").string());
  const bool zipped_empty =
      CZipUtil::DirzipFile((root_ / "nothing").string(), (root_ / "empty.zip").string());
  const bool unzipped =
      CZipUtil::UnZipFile((root_ / "tree.zip").string(), (root_ / "out" / "deep").string());
  ::umask(saved);
  ASSERT_TRUE(zipped && zipped_empty && unzipped);
  const struct {
    fs::path path;
    fs::perms mode;
  } cases[] = {
      {root_ / "tree.zip", fs::perms(0644)},
      {root_ / "empty.zip", fs::perms(0644)},
      {root_ / "out", fs::perms(0755)},
      {root_ / "out" / "deep", fs::perms(0755)},
      {root_ / "out" / "deep" / "sub", fs::perms(0755)},
      {root_ / "out" / "deep" / "sub" / "a.txt", fs::perms(0644)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::status(c.path).permissions() & fs::perms::all, c.mode) << c.path;
  }
}
#endif

TEST_F(ZipArchiveTest, FileListStoresEachPathUnderItsName) {
  WriteFileCreatingDirs(root_ / "one" / "x.txt", "x content");
  WriteFileCreatingDirs(root_ / "two" / "y.txt", "y content");
  WriteFileCreatingDirs(root_ / "dir" / "inner" / "z.txt", "z content");
  const fs::path archive = root_ / "list.zip";
  ASSERT_TRUE(CZipUtil::ZipFiles({(root_ / "one" / "x.txt").string(),
                                  (root_ / "two" / "y.txt").string(), (root_ / "dir").string()},
                                 archive.string()));
  ASSERT_TRUE(CZipUtil::UnZipFile(archive.string(), (root_ / "out").string()));
  const std::map<std::string, std::string> expected = {
      {"x.txt", "x content"}, {"y.txt", "y content"},           {"dir", "<dir>"},
      {"dir/inner", "<dir>"}, {"dir/inner/z.txt", "z content"},
  };
  EXPECT_EQ(Tree(root_ / "out"), expected);

  // Two files that would share one entry name, a missing file, an empty list.
  WriteFileCreatingDirs(root_ / "three" / "x.txt", "other x");
  const std::vector<std::vector<std::string>> kBadLists = {
      {(root_ / "one" / "x.txt").string(), (root_ / "three" / "x.txt").string()},
      {(root_ / "one" / "x.txt").string(), (root_ / "nope.txt").string()},
      {},
  };
  for (size_t i = 0; i < kBadLists.size(); ++i) {
    const fs::path bad = root_ / ("bad" + std::to_string(i) + ".zip");
    EXPECT_FALSE(CZipUtil::ZipFiles(kBadLists[i], bad.string())) << "case " << i;
    EXPECT_FALSE(fs::exists(bad)) << "case " << i;
  }
}

// An entry that would land outside the destination fails the whole extraction, and nothing
// of the archive, not even its harmless entries, is written.
TEST_F(ZipArchiveTest, RefusesEntriesThatEscapeTheDestination) {
  const std::vector<std::pair<std::string, bool>> kHostile[] = {
      {{"ok.txt", false}, {"../evil", false}},
      {{"ok.txt", false}, {"sub/../../evil", false}},
      {{"ok.txt", false}, {(root_ / "evil").string(), false}},  // absolute path
      {{"ok.txt", false}, {"..\\evil", false}},
      {{"ok.txt", false}, {"C:evil", false}},
      {{"ok.txt", false}, {"link", true}},  // a symbolic-link entry
  };
  for (size_t i = 0; i < sizeof(kHostile) / sizeof(kHostile[0]); ++i) {
    const fs::path archive = root_ / ("hostile" + std::to_string(i) + ".zip");
    MakeArchive(archive, kHostile[i]);
    const fs::path out = root_ / "deep" / ("out" + std::to_string(i));
    EXPECT_FALSE(CZipUtil::UnZipFile(archive.string(), out.string())) << "case " << i;
    EXPECT_FALSE(fs::exists(out / "ok.txt")) << "case " << i;
    EXPECT_FALSE(fs::exists(root_ / "deep" / "evil")) << "case " << i;
    EXPECT_FALSE(fs::exists(root_ / "evil")) << "case " << i;
  }
}

// A symbolic link already inside the destination must not carry an entry outside it.
TEST_F(ZipArchiveTest, RefusesToWriteThroughALinkInTheDestination) {
  const fs::path outside = root_ / "outside";
  const fs::path out = root_ / "out";
  fs::create_directories(outside);
  fs::create_directories(out);
#ifdef _WIN32
  // mingw's std::filesystem has no links at all: the system makes one (it needs developer mode
  // or the privilege). Wine answers success without making any, hence the check.
  const BOOLEAN made = CreateSymbolicLinkW(
      (out / "link").wstring().c_str(), outside.wstring().c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = GetFileAttributesW((out / "link").wstring().c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system made no symbolic link"
                 << (std::getenv("ORVANE_UNDER_WINE") != nullptr ? " (Wine does not)" : "");
  }
#else
  fs::create_directory_symlink(outside, out / "link");
#endif
  const fs::path archive = root_ / "through.zip";
  MakeArchive(archive, {{"link/planted.txt", false}});
  EXPECT_FALSE(CZipUtil::UnZipFile(archive.string(), out.string()));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

TEST_F(ZipArchiveTest, RefusesArchivesBeyondTheSizeLimit) {
  WriteFileCreatingDirs(root_ / "src" / "a.bin", std::string(600, 'a'));
  WriteFileCreatingDirs(root_ / "src" / "b.bin", std::string(600, 'b'));
  const fs::path archive = root_ / "sized.zip";
  ASSERT_TRUE(CZipUtil::DirzipFile((root_ / "src").string(), archive.string()));
  struct Case {
    uint64_t limit;
    bool ok;
  };
  const Case kCases[] = {{1200, true}, {1199, false}, {600, false}, {0, false}};
  for (const Case& c : kCases) {
    const fs::path out = root_ / ("out" + std::to_string(c.limit));
    CZipUtil::UnZipOptions options;
    options.max_total_bytes = c.limit;
    EXPECT_EQ(CZipUtil::UnZipFile(archive.string(), out.string(), options), c.ok) << c.limit;
    // Refused on the declared sizes: nothing at all is written.
    EXPECT_EQ(fs::exists(out / "a.bin"), c.ok) << c.limit;
    EXPECT_EQ(fs::exists(out / "b.bin"), c.ok) << c.limit;
  }
}

// Little-endian 32-bit field of a zip header.
void PutLe32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST_F(ZipArchiveTest, EntryThatLiesAboutItsSizeIsCutAtTheLimit) {
  // One entry of 5000 bytes whose headers declare 10: the declared total passes the limit
  // check, the bytes written must not.
  WriteFileCreatingDirs(root_ / "src" / "big.bin", std::string(5000, 'x'));
  const fs::path archive = root_ / "liar.zip";
  ASSERT_TRUE(CZipUtil::DirzipFile((root_ / "src").string(), archive.string()));
  std::string bytes = ReadFile(archive);
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  PutLe32(bytes, 22, 10);  // local header: uncompressed size
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  PutLe32(bytes, central + 24, 10);  // central directory: uncompressed size
  WriteFileCreatingDirs(archive, bytes);

  const fs::path out = root_ / "out";
  CZipUtil::UnZipOptions options;
  options.max_total_bytes = 1000;
  EXPECT_FALSE(CZipUtil::UnZipFile(archive.string(), out.string(), options));
  const fs::path written = out / "big.bin";
  EXPECT_TRUE(!fs::exists(written) || fs::file_size(written) <= 1000u);
}

TEST_F(ZipArchiveTest, DamagedArchiveFails) {
  WriteFileCreatingDirs(root_ / "src" / "data.bin", RandomBytes(5000, 9, 4));
  const fs::path archive = root_ / "d.zip";
  ASSERT_TRUE(CZipUtil::DirzipFile((root_ / "src").string(), archive.string()));
  std::string bytes = ReadFile(archive);
  const size_t middle = bytes.size() / 3;  // inside the only entry's data
  bytes[middle] = static_cast<char>(bytes[middle] ^ 0xff);
  WriteFileCreatingDirs(archive, bytes);
  EXPECT_FALSE(CZipUtil::UnZipFile(archive.string(), (root_ / "out").string()));
  EXPECT_FALSE(CZipUtil::UnZipFile((root_ / "absent.zip").string(), (root_ / "o2").string()));
}

}  // namespace
