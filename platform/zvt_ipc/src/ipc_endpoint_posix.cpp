// The default socket directory on POSIX systems.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zvt/ipc_endpoint.h"

namespace zvt {

std::string DefaultIpcDirectory() {
  if (geteuid() == 0) return "/run/orvane";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/orvane";
  return "/tmp/orvane-" + std::to_string(geteuid());
}

}  // namespace zvt
