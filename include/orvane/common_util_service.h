// ICommonUtil_Service: encoding, hashing, compression, archives, clocks and thread names for
// plugins. Every operation may be called from any thread. Strings are byte strings.
#ifndef ORVANE_COMMON_UTIL_SERVICE_H_
#define ORVANE_COMMON_UTIL_SERVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/service.h"

namespace zvt {
// Hash algorithms for FileHashBySlice and BufferHash. The digest comes back as raw bytes; hex
// it with HexEncode.
enum enHashMode : int32_t {
  HASH_MD5 = 0,
  HASH_SHA1 = 1,
  HASH_SHA256 = 2,
};
}  // namespace zvt

using TickClockFunction = int64_t (*)();
using TickCountFunction = uint64_t (*)();

class ICommonUtil_Service : public IService {
 public:
  // Hexadecimal text (either case) to bytes. Empty when the text has an odd length or a
  // character that is not a hex digit.
  virtual std::string HexDecode(const std::string& text) = 0;
  // Bytes to lower-case hexadecimal text, two characters per byte.
  virtual std::string HexEncode(const std::string& bytes) = 0;
  // Strict Base64 (standard alphabet, '=' padding): the length must be a multiple of 4, '='
  // may only close the text (at most two), no other character (white space included) is
  // accepted, and the unused bits of the last group must be zero. Empty on any violation.
  virtual std::string Base64Decode(const std::string& text) = 0;
  // Base64 with the standard alphabet and '=' padding, no line breaks.
  virtual std::string Base64Encode(const std::string& bytes) = 0;
  // Digest of the file at `path`; `slice` and `count` are passed to the utility library
  // (see its GetFileHashBySlice_s). Empty on failure.
  virtual std::string FileHashBySlice(const std::string& path, zvt::enHashMode mode, int64_t slice,
                                      uint32_t count) = 0;
  virtual std::string BufferHash(const std::string& bytes, zvt::enHashMode mode) = 0;
  virtual std::string SnappyCompress(const std::string& bytes) = 0;
  // Empty on corrupt input or a declared length beyond 1 GiB.
  virtual std::string SnappyUncompress(const std::string& bytes) = 0;
  // Writes a new zip archive `destination` (replacing an existing file) with the contents of
  // `source` (not the directory itself): every regular file and directory below it, by its
  // path relative to `source`, with '/' separators. Symbolic links are neither followed nor
  // stored; the archive itself is left out when it lies inside `source`. False, and no
  // archive left behind, when `source` is not a directory or reading or writing fails.
  virtual bool ZipDirectory(const std::string& source, const std::string& destination) = 0;
  // Writes a new zip archive `destination` (replacing an existing file) holding each path of
  // `files` under its last path component; a directory is stored with its whole tree under
  // its own name. Symbolic links are neither followed nor stored. False, and no archive left
  // behind, when a path is missing, two entries would get the same name, the list is empty,
  // or reading or writing fails.
  virtual bool ZipFileList(const std::vector<std::string>& files,
                           const std::string& destination) = 0;
  // Extracts `archive` into `destination` (created when missing); existing files of the same
  // names are overwritten. Every entry name is checked before anything is written: an empty
  // name, an absolute path, a ".." component, a backslash or a colon, or a symbolic-link
  // entry makes the whole extraction fail with nothing extracted. A path that would pass
  // through an existing symbolic link (or junction) inside `destination` fails it too. The
  // files together may hold at most 1 GiB: the declared sizes are checked before anything is
  // written and the bytes really written are counted; passing the limit fails the extraction
  // and removes the file being written. File modes are not restored. False on any refusal or
  // I/O failure.
  virtual bool UnzipArchive(const std::string& archive, const std::string& destination) = 0;
  virtual int64_t GetTickClockValue() = 0;
  virtual TickClockFunction GetTickClockFunction() = 0;
  // Monotonic milliseconds.
  virtual uint64_t GetTickCountMs() = 0;
  virtual TickCountFunction GetTickCountFunction() = 0;
  // Always true.
  virtual bool SetCurrentThreadName(const std::string& name) = 0;
  // Empty when the thread has no name.
  virtual std::string GetThreadNameById(int64_t osThreadId) = 0;
  virtual int64_t GetCurrentOsThreadId() = 0;
  virtual void RegisterCurrentThreadId() = 0;
  virtual void UnregisterCurrentThreadId() = 0;

 protected:
  ~ICommonUtil_Service() override = default;
};

#endif  // ORVANE_COMMON_UTIL_SERVICE_H_
