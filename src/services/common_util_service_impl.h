// CommonUtilServiceImpl: the "commonutil_service", the utility library's encoding, hashing,
// compression, archive, clock and thread-name functions behind one service object.
//
// Every operation forwards to one static function of the utility library and returns its
// result unchanged (empty text and false included); the two clocks and their plain function
// pointers are the service's own. Stateless: any thread may call any operation. Created by
// RegisterCommonUtilService and owned by the registry.
#ifndef ORVANE_SRC_SERVICES_COMMON_UTIL_SERVICE_IMPL_H_
#define ORVANE_SRC_SERVICES_COMMON_UTIL_SERVICE_IMPL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common_util_service.h"
#include "zvt/service_registry.h"

namespace orvane {

class CommonUtilServiceImpl final : public ICommonUtil_Service {
 public:
  CommonUtilServiceImpl() = default;

  const char* GetName() override;

  std::string HexDecode(const std::string& text) override;
  std::string HexEncode(const std::string& bytes) override;
  std::string Base64Decode(const std::string& text) override;
  std::string Base64Encode(const std::string& bytes) override;
  std::string FileHashBySlice(const std::string& path, zvt::enHashMode mode, int64_t slice,
                              uint32_t count) override;
  std::string BufferHash(const std::string& bytes, zvt::enHashMode mode) override;
  std::string SnappyCompress(const std::string& bytes) override;
  std::string SnappyUncompress(const std::string& bytes) override;
  bool ZipDirectory(const std::string& source, const std::string& destination) override;
  bool ZipFileList(const std::vector<std::string>& files, const std::string& destination) override;
  bool UnzipArchive(const std::string& archive, const std::string& destination) override;
  int64_t GetTickClockValue() override;
  TickClockFunction GetTickClockFunction() override;
  uint64_t GetTickCountMs() override;
  TickCountFunction GetTickCountFunction() override;
  bool SetCurrentThreadName(const std::string& name) override;
  std::string GetThreadNameById(int64_t osThreadId) override;
  int64_t GetCurrentOsThreadId() override;
  void RegisterCurrentThreadId() override;
  void UnregisterCurrentThreadId() override;

  // The plain functions behind GetTickClockValue and GetTickCountMs, which
  // GetTickClockFunction and GetTickCountFunction hand out. The timer service calls
  // TickCountMs directly as its clock.
  static int64_t TickClockValue();
  static uint64_t TickCountMs();

 private:
  ~CommonUtilServiceImpl() override = default;
};

// Creates and registers the "commonutil_service" in `registry` unless one is registered
// already. True when one is registered afterwards through this call or an earlier one.
bool RegisterCommonUtilService(ServiceProvider* registry = GetServiceProvider());

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_COMMON_UTIL_SERVICE_IMPL_H_
