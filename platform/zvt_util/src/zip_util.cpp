#include "zvt/zip_util.h"

#include <snappy.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util_os.h"
#include "zvt/dir_util.h"
#include "zvt/fs_path.h"

namespace fs = std::filesystem;

namespace zvt {
namespace {

// Unix mode bits as zip tools store them in the upper half of the external attributes.
constexpr uint32_t kUnixFileTypeMask = 0170000;
constexpr uint32_t kUnixSymlinkType = 0120000;

// An empty archive: just the end-of-central-directory record. libzip writes no file at all
// for an archive without entries, so an empty directory gets this instead.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Owns an archive opened for writing or reading; without an explicit Commit() everything
// written so far is discarded.
using ZipHandle = std::unique_ptr<zip_t, ZipClose>;

// A link found in a tree we read or write: std::filesystem's view, and the system's own, which
// on Windows also sees the reparse points (links, junctions) that the former reports as plain
// files and directories.
bool IsLink(const fs::path& path, const fs::file_status& status) {
  return fs::is_symlink(status) || os::IsLink(FromFsPath(path));
}

// A path as libzip takes file names: on Windows it reads them as UTF-8 (and opens them with the
// wide API), on POSIX as the bytes they are.
std::string LibzipPath(const fs::path& path) { return path.u8string(); }

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One archive member to be written: its name inside the archive (UTF-8 on Windows) and, for
// files, the path on disk as libzip takes it (empty for a directory entry).
struct Member {
  std::string name;
  std::string source;
};

// Appends `root`'s own tree below the name prefix `prefix` ("" or "dir/"), sorted by name so
// that the same tree always gives the same archive. Symbolic links and special files are
// skipped: following a link could pull in files from outside the tree, and reading a FIFO
// would block. `skip` (may be empty) is left out.
bool CollectTree(const fs::path& root, const std::string& prefix, const fs::path& skip,
                 std::vector<Member>& members) {
  std::error_code ec;
  std::vector<Member> found;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& path = it->path();
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return false;
    if (IsLink(path, status)) {
      it.disable_recursion_pending();  // neither stored nor followed
      continue;
    }
    std::string name = prefix + path.lexically_relative(root).generic_u8string();
    if (fs::is_directory(status)) {
      found.push_back({name + "/", std::string()});
    } else if (fs::is_regular_file(status)) {
      std::error_code skip_ec;  // a target that does not exist yet is simply not this file
      if (!skip.empty() && fs::equivalent(path, skip, skip_ec)) continue;
      found.push_back({name, LibzipPath(path)});
    }
  }
  if (ec) return false;
  std::sort(found.begin(), found.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  members.insert(members.end(), found.begin(), found.end());
  return true;
}

bool WriteEmptyZip(const std::string& target) {
  if (!os::SetOutputFileMode(target)) return false;
  std::ofstream out(ToFsPath(target), std::ios::binary | std::ios::trunc);
  out.write(kEmptyZip, sizeof(kEmptyZip));
  out.close();
  return static_cast<bool>(out);
}

bool WriteArchive(const std::vector<Member>& members, const std::string& target) {
  if (members.empty()) return WriteEmptyZip(target);
  int error = 0;
  ZipHandle archive(
      zip_open(LibzipPath(ToFsPath(target)).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) return false;
  for (const Member& member : members) {
    if (member.source.empty()) {
      if (zip_dir_add(archive.get(), member.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return false;
      continue;
    }
    zip_source_t* source = zip_source_file(archive.get(), member.source.c_str(), 0, 0);
    if (source == nullptr) return false;
    if (zip_file_add(archive.get(), member.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return false;  // also a duplicate name
    }
  }
  // libzip reads the sources and writes a temporary file here, renamed over the target only
  // when everything succeeded.
  if (zip_close(archive.get()) != 0) return false;
  static_cast<void>(archive.release());  // zip_close has freed the archive
  // libzip gives a new archive 0666 less the umask: our own mode instead.
  return os::SetOutputFileMode(target);
}

// Whether an archive entry name stays inside the destination whatever the platform: relative,
// '/'-separated, no ".." component, no drive prefix, no backslash (a separator on Windows).
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return false;
  bool has_component = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    if (component == "..") return false;
    if (!component.empty() && component != ".") has_component = true;
    start = end + 1;
  }
  return has_component;
}

bool IsSymlinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return true;  // cannot tell: treat as unsafe
  }
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixFileTypeMask) == kUnixSymlinkType;
}

// Walks `relative` below `root`, creating missing directories. Fails when a component is an
// existing symbolic link (it could point anywhere) or an existing non-directory. With
// `last_is_file` the last component is only checked, not created.
bool PrepareEntryPath(const fs::path& root, const fs::path& relative, bool last_is_file,
                      fs::path& out) {
  std::error_code ec;
  fs::path current = root;
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    current /= parts[i];
    fs::file_status status = fs::symlink_status(current, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    ec.clear();
    const bool last = i + 1 == parts.size();
    if (IsLink(current, status)) return false;
    if (last && last_is_file) {
      if (fs::exists(status) && !fs::is_regular_file(status)) return false;
      break;
    }
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) return false;
      continue;
    }
    // Mode 0755 whatever the umask (std::filesystem would give 0777 less the umask).
    if (!os::MakeOneDir(FromFsPath(current))) return false;
  }
  out = current;
  return true;
}

// Writes one entry to `destination`, adding what it writes to `*written`. Fails when the
// entry is damaged, writing fails, or `*written` would pass `limit`; a file cut short by the
// limit is removed.
bool ExtractFile(zip_t* archive, zip_uint64_t index, const fs::path& destination, uint64_t limit,
                 uint64_t* written) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive, index, 0));
  if (!in) return false;
  // Created with our mode first: the stream would take 0666 less the umask.
  if (!os::SetOutputFileMode(FromFsPath(destination))) return false;
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  constexpr size_t kBufferBytes = size_t{64} * 1024;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  for (;;) {
    // zip_fread returns -1 on a damaged entry, including a CRC mismatch at its end.
    zip_int64_t got = zip_fread(in.get(), buffer.get(), kBufferBytes);
    if (got < 0) return false;
    if (got == 0) break;
    if (static_cast<uint64_t>(got) > limit - *written) {
      out.close();
      std::error_code ec;
      fs::remove(destination, ec);
      return false;
    }
    *written += static_cast<uint64_t>(got);
    out.write(buffer.get(), static_cast<std::streamsize>(got));
    if (!out) return false;
  }
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

namespace {

// Raw deflate of one piece of a larger input. Every piece but the last ends with a sync flush
// (an empty stored block that byte-aligns the output), so the pieces' outputs concatenate into
// one valid deflate stream; the last ends the stream. False when zlib fails.
bool DeflatePiece(const char* data, size_t size, bool last, std::string& out) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  out.resize(deflateBound(&stream, static_cast<uLong>(size)) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = last ? status == Z_STREAM_END : (status == Z_OK && stream.avail_in == 0);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return ok;
}

}  // namespace

std::string CZipUtil::zlibCompress(const std::string& bytes) {
  // A large input (a crash dump) is deflated in pieces on several threads: each piece loses
  // only the first 32 KiB of history, so the output is a few bytes larger than one stream's,
  // but it is one ordinary zlib stream that any inflater reads.
  const size_t threads =
      std::min<size_t>(kMaxZlibThreads, std::max<unsigned>(1, std::thread::hardware_concurrency()));
  if (bytes.size() >= kParallelZlibBytes && threads > 1 && bytes.size() <= UINT_MAX) {
    const size_t piece = (bytes.size() + threads - 1) / threads;
    std::vector<std::string> outputs(threads);
    std::vector<unsigned char> ok(threads, 0);  // not vector<bool>: threads write it at once
    std::vector<std::thread> workers;
    try {
      for (size_t i = 1; i < threads; ++i) {
        const size_t begin = std::min(bytes.size(), i * piece);
        const size_t size = std::min(piece, bytes.size() - begin);
        workers.emplace_back([&, i, begin, size] {
          ok[i] = static_cast<unsigned char>(
              DeflatePiece(bytes.data() + begin, size, i + 1 == threads, outputs[i]));
        });
      }
    } catch (const std::system_error&) {
      // Fewer threads than asked: the pieces not started are deflated below, on this one.
    }
    ok[0] = static_cast<unsigned char>(
        DeflatePiece(bytes.data(), std::min(piece, bytes.size()), threads == 1, outputs[0]));
    for (size_t i = workers.size() + 1; i < threads; ++i) {
      const size_t begin = std::min(bytes.size(), i * piece);
      ok[i] = static_cast<unsigned char>(DeflatePiece(bytes.data() + begin,
                                                      std::min(piece, bytes.size() - begin),
                                                      i + 1 == threads, outputs[i]));
    }
    for (std::thread& worker : workers) worker.join();
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::string();

    size_t total = 2 + 4;
    for (const std::string& output : outputs) total += output.size();
    std::string out;
    out.reserve(total);
    out.push_back(static_cast<char>(0x78));  // deflate, 32 KiB window
    out.push_back(static_cast<char>(0x9c));  // default level; header check bits
    for (std::string& output : outputs) {
      out.append(output);
      std::string().swap(output);
    }
    const uLong checksum =
        adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uInt>(bytes.size()));
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((checksum >> shift) & 0xff));
    }
    return out;
  }

  uLong bound = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(bound, '\0');
  uLongf length = bound;
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::string();
  }
  out.resize(length);
  return out;
}

std::string CZipUtil::zlibUncompress(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::string();
  std::string out;
  char chunk[64 * 1024];
  size_t offset = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && offset < bytes.size()) {
      size_t take = std::min<size_t>(bytes.size() - offset, UINT_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      stream.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR with input left means no progress was possible: the stream is cut short.
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(chunk, sizeof(chunk) - stream.avail_out);
    if (out.size() > kMaxUncompressedBytes) break;
    if (status == Z_OK && stream.avail_in == 0 && offset == bytes.size() && stream.avail_out != 0) {
      break;  // all input consumed, stream not finished: truncated
    }
  }
  const bool complete = status == Z_STREAM_END && stream.avail_in == 0 && offset == bytes.size();
  inflateEnd(&stream);
  if (!complete || out.size() > kMaxUncompressedBytes) return std::string();
  return out;
}

std::string CZipUtil::CompressBySnappy(const std::string& bytes) {
  std::string out;
  snappy::Compress(bytes.data(), bytes.size(), &out);
  return out;
}

std::string CZipUtil::UnCompressBySnappy(const std::string& bytes) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(bytes.data(), bytes.size(), &length) ||
      length > kMaxUncompressedBytes ||
      !snappy::IsValidCompressedBuffer(bytes.data(), bytes.size())) {
    return std::string();
  }
  std::string out(length, '\0');
  if (length > 0 && !snappy::RawUncompress(bytes.data(), bytes.size(), &out[0])) {
    return std::string();
  }
  return out;
}

bool CZipUtil::ZipFiles(const std::vector<std::string>& files, const std::string& target) {
  if (files.empty()) return false;
  std::vector<Member> members;
  std::set<std::string> top_names;
  std::error_code ec;
  for (const std::string& file : files) {
    fs::path path = ToFsPath(file).lexically_normal();
    if (path.has_filename() == false) path = path.parent_path();  // "dir/" -> "dir"
    std::string name = path.filename().generic_u8string();
    if (name.empty() || name == "." || name == ".." || !top_names.insert(name).second) {
      return false;
    }
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return false;
    if (IsLink(path, status)) return false;
    if (fs::is_regular_file(status)) {
      members.push_back({name, LibzipPath(path)});
    } else if (fs::is_directory(status)) {
      members.push_back({name + "/", std::string()});
      if (!CollectTree(path, name + "/", ToFsPath(target), members)) return false;
    } else {
      return false;  // missing, a link or a special file
    }
  }
  return WriteArchive(members, target);
}

bool CZipUtil::DirzipFile(const std::string& source_dir, const std::string& target) {
  std::error_code ec;
  if (!fs::is_directory(ToFsPath(source_dir), ec)) return false;
  std::vector<Member> members;
  if (!CollectTree(ToFsPath(source_dir), std::string(), ToFsPath(target), members)) {
    return false;
  }
  return WriteArchive(members, target);
}

bool CZipUtil::UnZipFile(const std::string& archive_path, const std::string& target_dir) {
  return UnZipFile(archive_path, target_dir, UnZipOptions());
}

bool CZipUtil::UnZipFile(const std::string& archive_path, const std::string& target_dir,
                         const UnZipOptions& options) {
  int error = 0;
  ZipHandle archive(zip_open(LibzipPath(ToFsPath(archive_path)).c_str(), ZIP_RDONLY, &error));
  if (!archive) return false;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return false;

  // Every name and the declared sizes are judged before the first byte is written, so a
  // refused archive leaves the destination untouched.
  std::vector<std::pair<zip_uint64_t, std::string>> entries;
  uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* name = zip_get_name(archive.get(), i, 0);
    if (name == nullptr || !IsSafeEntryName(name) || IsSymlinkEntry(archive.get(), i)) {
      return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > options.max_total_bytes - declared_total) {
      return false;
    }
    declared_total += stat.size;
    entries.emplace_back(i, name);
  }

  std::error_code ec;
  const fs::path root = ToFsPath(target_dir);
  if (!CDirUtil::MakeDirPath(target_dir) || !fs::is_directory(root, ec)) return false;
  uint64_t written = 0;
  for (const auto& [index, name] : entries) {
    const bool is_dir = name.back() == '/';
    fs::path destination;
    // Entry names are UTF-8 (libzip converts names of other archives when it reads them).
    if (!PrepareEntryPath(root, fs::u8path(name).lexically_normal(), !is_dir, destination)) {
      return false;
    }
    if (!is_dir &&
        !ExtractFile(archive.get(), index, destination, options.max_total_bytes, &written)) {
      return false;
    }
  }
  return true;
}

}  // namespace zvt
