// Loadable modules through dlopen. dlerror() is per thread, so it is read right after the
// failing call on the same thread.
#include <dlfcn.h>

#include "util_os.h"

namespace zvt {
namespace os {
namespace {

std::string TakeDlError() {
  const char* message = ::dlerror();  // NOLINT(concurrency-mt-unsafe): per thread in glibc
  return message == nullptr ? std::string() : std::string(message);
}

}  // namespace

void* OpenModule(const std::string& path, std::string* error) {
  TakeDlError();  // forget a message left by somebody else
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = TakeDlError();
  return module;
}

void* FindSymbol(void* module, const std::string& name, std::string* error) {
  TakeDlError();
  void* symbol = ::dlsym(module, name.c_str());
  if (symbol == nullptr) *error = TakeDlError();
  return symbol;
}

void CloseModule(void* module) { ::dlclose(module); }

}  // namespace os
}  // namespace zvt
