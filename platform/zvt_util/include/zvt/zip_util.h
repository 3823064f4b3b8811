// CZipUtil: in-memory compression (zlib, Snappy) and zip archives of files and directories.
//
//   std::string packed = zvt::CZipUtil::CompressBySnappy(data);
//   if (!zvt::CZipUtil::UnZipFile("/tmp/in.zip", "/tmp/out")) { /* refused or failed */ }
//
// Every function is static, keeps no state and may be called from any thread at once (two
// calls that write the same archive or the same destination directory race, as any two
// writers of one file do). Strings are byte strings.
#ifndef ZVT_ZIP_UTIL_H_
#define ZVT_ZIP_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class CZipUtil {
 public:
  // Upper bound for what one decompression call produces, so that a small hostile input
  // cannot make us allocate gigabytes.
  static constexpr size_t kMaxUncompressedBytes = size_t{1} << 30;
  // Upper bound for the total size of the files one UnZipFile call writes (1 GiB), so that a
  // small hostile archive cannot fill the disk.
  static constexpr uint64_t kMaxUnzipBytes = uint64_t{1} << 30;

  struct UnZipOptions {
    // The most bytes the extracted files may hold together.
    uint64_t max_total_bytes = kMaxUnzipBytes;
  };

  // zlib stream format (RFC 1950: header, deflate data, Adler-32), default level. Inputs of
  // kParallelZlibBytes or more are deflated in up to kMaxZlibThreads pieces at once (the
  // result is still one zlib stream). Empty only when zlib itself fails.
  static constexpr size_t kParallelZlibBytes = 4u << 20;
  static constexpr size_t kMaxZlibThreads = 4;
  static std::string zlibCompress(const std::string& bytes);
  // Empty on corrupt or truncated input, trailing bytes after the stream, or output beyond
  // kMaxUncompressedBytes. (The compressed form of an empty text also yields empty.)
  static std::string zlibUncompress(const std::string& bytes);

  // Snappy raw format (no framing).
  static std::string CompressBySnappy(const std::string& bytes);
  // Empty on corrupt input or a declared length beyond kMaxUncompressedBytes.
  static std::string UnCompressBySnappy(const std::string& bytes);

  // Writes a new zip archive `target` (replacing an existing file) holding each path of
  // `files` under its last path component; a directory in the list is stored with its whole
  // tree under its own name. Symbolic links are neither followed nor stored. False, and no
  // archive left behind, when a path is missing, two entries would get the same name, the
  // list is empty, or reading or writing fails.
  static bool ZipFiles(const std::vector<std::string>& files, const std::string& target);
  // Writes a new zip archive `target` with the contents of `source_dir` (not the directory
  // itself): every regular file and directory below it, by its path relative to
  // `source_dir`, with '/' separators. Symbolic links are neither followed nor stored; the
  // target itself is left out when it lies inside `source_dir`. False, and no archive left
  // behind, when `source_dir` is not a directory or reading or writing fails.
  static bool DirzipFile(const std::string& source_dir, const std::string& target);
  // Extracts `archive` into `target_dir` (created when missing); existing files of the same
  // names are overwritten. Every entry name is checked before anything is written: an empty
  // name, an absolute path, a ".." component, a backslash or a colon (separator and drive or
  // stream marker on Windows), or a symbolic-link
  // entry makes the whole extraction fail with nothing extracted. While writing, a path that
  // would pass through an existing symbolic link inside `target_dir` also fails the
  // extraction. The entries' uncompressed sizes together must stay within
  // `options.max_total_bytes`: the declared sizes are checked before anything is written, and
  // the bytes really written are counted too (an entry may lie about its size); passing the
  // limit while writing fails the extraction and removes the file being written. File modes
  // are not restored. False on any refusal or I/O failure.
  static bool UnZipFile(const std::string& archive, const std::string& target_dir,
                        const UnZipOptions& options);
  static bool UnZipFile(const std::string& archive, const std::string& target_dir);
};

}  // namespace zvt

#endif  // ZVT_ZIP_UTIL_H_
