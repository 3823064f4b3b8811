/*
 * Implements the "commonutil_service" by forwarding each operation to one static function of the
 * utility library (algorithm, zip and thread helpers) and returning that function's result
 * unchanged. The service holds no state. The two tick clocks are exposed two ways: as values
 * through GetTickClockValue and GetTickCountMs, and as plain function pointers to the static
 * TickClockValue and TickCountMs. RegisterCommonUtilService looks in the registry before creating
 * an instance.
 */
#include "common_util_service_impl.h"

#include "orvane/service_provider.h"
#include "zvt/algorithm_util.h"
#include "zvt/service_registry.h"
#include "zvt/thread_util.h"
#include "zvt/tick_count.h"
#include "zvt/timer_loop.h"
#include "zvt/zip_util.h"

namespace orvane {

// The same name RegisterCommonUtilService checks, so a registry holds at most one service reached
// through this path.
const char* CommonUtilServiceImpl::GetName() { return orvane::kCommonUtilServiceName; }

std::string CommonUtilServiceImpl::HexDecode(const std::string& text) {
  return zvt::CAlgorithmUtil::fromHex(text);
}

std::string CommonUtilServiceImpl::HexEncode(const std::string& bytes) {
  return zvt::CAlgorithmUtil::toHex(bytes);
}

std::string CommonUtilServiceImpl::Base64Decode(const std::string& text) {
  return zvt::CAlgorithmUtil::fromBase64(text);
}

std::string CommonUtilServiceImpl::Base64Encode(const std::string& bytes) {
  return zvt::CAlgorithmUtil::toBase64(bytes);
}

std::string CommonUtilServiceImpl::FileHashBySlice(const std::string& path, zvt::enHashMode mode,
                                                   int64_t slice, uint32_t count) {
  return zvt::CAlgorithmUtil::GetFileHashBySlice_s(path, mode, slice, count);
}

std::string CommonUtilServiceImpl::BufferHash(const std::string& bytes, zvt::enHashMode mode) {
  return zvt::CAlgorithmUtil::GetBufferHash(bytes, mode);
}

std::string CommonUtilServiceImpl::SnappyCompress(const std::string& bytes) {
  return zvt::CZipUtil::CompressBySnappy(bytes);
}

std::string CommonUtilServiceImpl::SnappyUncompress(const std::string& bytes) {
  return zvt::CZipUtil::UnCompressBySnappy(bytes);
}

bool CommonUtilServiceImpl::ZipDirectory(const std::string& source,
                                         const std::string& destination) {
  return zvt::CZipUtil::DirzipFile(source, destination);
}

bool CommonUtilServiceImpl::ZipFileList(const std::vector<std::string>& files,
                                        const std::string& destination) {
  return zvt::CZipUtil::ZipFiles(files, destination);
}

bool CommonUtilServiceImpl::UnzipArchive(const std::string& archive,
                                         const std::string& destination) {
  return zvt::CZipUtil::UnZipFile(archive, destination);
}

int64_t CommonUtilServiceImpl::GetTickClockValue() { return TickClockValue(); }

// A pointer to a static function: callers may keep and call it without holding the service object.
TickClockFunction CommonUtilServiceImpl::GetTickClockFunction() { return &TickClockValue; }

uint64_t CommonUtilServiceImpl::GetTickCountMs() { return TickCountMs(); }

TickCountFunction CommonUtilServiceImpl::GetTickCountFunction() { return &TickCountMs; }

// Always true: SetThreadName gives no result, so a failed rename is not reported here.
bool CommonUtilServiceImpl::SetCurrentThreadName(const std::string& name) {
  zvt::CThreadUtil::SetThreadName(name);
  return true;
}

std::string CommonUtilServiceImpl::GetThreadNameById(int64_t osThreadId) {
  return zvt::CThreadUtil::GetThreadName(osThreadId);
}

int64_t CommonUtilServiceImpl::GetCurrentOsThreadId() {
  return zvt::CThreadUtil::GetCurrOsThreadId();
}

// Register and Unregister act on the calling thread, so a thread should unregister itself before
// it ends.
void CommonUtilServiceImpl::RegisterCurrentThreadId() { zvt::CThreadUtil::SetPthreadId(); }

void CommonUtilServiceImpl::UnregisterCurrentThreadId() { zvt::CThreadUtil::RemovePthreadId(); }

int64_t CommonUtilServiceImpl::TickClockValue() {
  // The library's tick clock copies its value under its read lock.
  return zvt::CGetTickClock::GetInstance()->ReadLocked();
}

uint64_t CommonUtilServiceImpl::TickCountMs() { return zvt::GetTickCountMs(); }

// An existing service under the name counts as success and nothing new is created.
bool RegisterCommonUtilService(ServiceProvider* registry) {
  if (registry->GetService(orvane::kCommonUtilServiceName)) return true;
  RefPtr<IService> service(new CommonUtilServiceImpl());
  // The local RefPtr is dropped on return; when registration fails, this drops the only reference
  // shown here.
  return registry->RegisterService(service) == 0;
}

}  // namespace orvane
