// Fuzz target for the host UUID files: the common service's "<agent root>/globalcfg/ui_ud"
// (Base64 of "uuid##length" sealed under the uuid key, CCommonServiceImpl::DecodeUuidFile) and
// the agent-common library's plain-text UUID file (CCorvexInfo::ParseUuidText). The first
// byte of the input picks what the rest is:
//   0  the bytes of a ui_ud file: a decoded UUID must encode back to a file that decodes to
//      it again; a refused file leaves the UUID empty;
//   1  a UUID, written by EncodeUuidFile and read back, also with an LF or CRLF appended as
//      an editor would: it must come back exactly whenever it holds no '#' (a '#' can move
//      the "##" split, which the format does not escape), and otherwise nothing else;
//   2  the same file with one Base64 character changed: never a different UUID;
//   3  the bytes of the library's UUID file: the result is empty or the trimmed text, at most
//      kMaxUuidLength bytes of printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common_service_impl.h"
#include "corvex/corvex_info.h"
#include "zvt/string_util.h"

using namespace orvane;  // the program under test

namespace {

constexpr char kKey[] = "fuzz uuid key";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

CCommonServiceImpl* Service() {
  static CCommonServiceImpl* const service = [] {
    CommonServiceOptions options;
    options.uuid_key = kKey;
    auto* created = new CCommonServiceImpl(options);
    created->AddRef();
    return created;
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CCommonServiceImpl* service = Service();

  if (mode == 0) {
    std::string uuid = "left over";
    if (!service->DecodeUuidFile(rest, uuid)) {
      Check(uuid.empty());
      return 0;
    }
    std::string again;
    Check(service->DecodeUuidFile(service->EncodeUuidFile(uuid), again) && again == uuid);
    return 0;
  }

  if (mode == 3) {
    const std::string uuid = CCorvexInfo::ParseUuidText(rest);
    if (uuid.empty()) return 0;
    Check(uuid == zvt::CStringUtil::stringTrimmed(rest));
    Check(uuid.size() <= CCorvexInfo::kMaxUuidLength);
    for (unsigned char c : uuid) Check(c >= 0x21 && c <= 0x7e);
    return 0;
  }

  const std::string file = service->EncodeUuidFile(rest);
  Check(!file.empty());
  const bool plain = rest.find('#') == std::string::npos;
  if (mode == 1) {
    for (const char* line_end : {"", "\n", "\r\n"}) {
      std::string uuid;
      const bool ok = service->DecodeUuidFile(file + line_end, uuid);
      if (plain) Check(ok && uuid == rest);
      if (!ok) Check(uuid.empty());
      if (ok && !plain) Check(uuid == rest);
    }
    return 0;
  }

  // One Base64 character replaced by another Base64 character.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string changed = file;
  const size_t at = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % changed.size();
  const char* found = std::char_traits<char>::find(kAlphabet, 64, changed[at]);
  const size_t index = found != nullptr ? static_cast<size_t>(found - kAlphabet) : 0;
  changed[at] = kAlphabet[(index + 1 + (rest.size() % 63)) % 64];
  if (changed == file) return 0;
  std::string uuid;
  if (service->DecodeUuidFile(changed, uuid)) Check(uuid == rest);
  return 0;
}
