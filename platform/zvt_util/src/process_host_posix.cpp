#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>

#include "zvt/process_host.h"
#include "zvt/thread_util.h"
#include "zvt/tool_util.h"

namespace zvt {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool InstallTerminationSignals() {
  sigset_t set = TerminationSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set] {
      CThreadUtil::SetThreadName("signals");
      int signal_number = 0;
      while (sigwait(&set, &signal_number) != 0) {
      }
      CToolUtil::Terminate();
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

bool EnableProcessDebugPrivilege() { return false; }

void* FindLoadedModuleHandle(const std::string& file_name) {
  struct Search {
    const std::string* name;
    std::string found_path;
  } search{&file_name, {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const char* path = info->dlpi_name;
        if (path == nullptr || *path == '\0') return 0;
        const char* slash = std::strrchr(path, '/');
        const char* base = slash ? slash + 1 : path;
        if (*s->name == base) {
          s->found_path = path;
          return 1;
        }
        return 0;
      },
      &search);
  if (search.found_path.empty()) return nullptr;
  // RTLD_NOLOAD: a handle to the module that is loaded already, never a new load.
  return dlopen(search.found_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void* FindModuleSymbol(void* module, const char* symbol) {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return dlsym(module, symbol);
}

}  // namespace zvt
