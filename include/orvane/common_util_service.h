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
  virtual std::string HexDecode(const std::string& text) = 0;
  virtual std::string HexEncode(const std::string& bytes) = 0;
  virtual std::string Base64Decode(const std::string& text) = 0;
  virtual std::string Base64Encode(const std::string& bytes) = 0;
  // Digest of the file at `path`; `slice` and `count` are passed to the utility library
  // (see its GetFileHashBySlice_s). Empty on failure.
  virtual std::string FileHashBySlice(const std::string& path, zvt::enHashMode mode, int64_t slice,
                                      uint32_t count) = 0;
  virtual std::string BufferHash(const std::string& bytes, zvt::enHashMode mode) = 0;
  virtual std::string SnappyCompress(const std::string& bytes) = 0;
  // Empty on corrupt input.
  virtual std::string SnappyUncompress(const std::string& bytes) = 0;
  virtual bool ZipDirectory(const std::string& source, const std::string& destination) = 0;
  virtual bool ZipFileList(const std::vector<std::string>& files,
                           const std::string& destination) = 0;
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
