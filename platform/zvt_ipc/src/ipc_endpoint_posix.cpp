// The default socket directory on POSIX systems.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zvt/env_util.h"
#include "zvt/ipc_endpoint.h"

namespace zvt {

std::string DefaultIpcDirectory() {
  if (geteuid() == 0) return "/run/orvane";
  const std::string runtime = CEnvUtil::GetSetting("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime[0] == '/') return runtime + "/orvane";
  return "/tmp/orvane-" + std::to_string(geteuid());
}

}  // namespace zvt
