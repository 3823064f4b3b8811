#include "zvt/process_util.h"

#include "util_os.h"

namespace zvt {
namespace {

class CProcessUtil final : public IProcessUtil {
 public:
  uint32_t GetCurrentProcessId() override { return os::CurrentProcessId(); }
};

}  // namespace

IProcessUtil* GetProcessUtil() {
  // Leaked on purpose: exit handlers and other threads may ask for it while statics are torn
  // down.
  static IProcessUtil* const instance = new CProcessUtil();
  return instance;
}

}  // namespace zvt
