/*
 * Wraps one loadable module: load() opens it once, resolve() finds symbols only after that, and
 * the destructor closes it; each failure leaves a message in error_, either the os layer's text or
 * a fallback naming the path or symbol.
 */
#include "zvt/lib_loader.h"

#include "util_os.h"

namespace zvt {

const char* LibrarySuffix() {
#if defined(_WIN32)
  return ".dll";
#else
  return ".so";
#endif
}

CLibLoader::CLibLoader(const std::string& path) : path_(path) {}

CLibLoader::~CLibLoader() {
  if (module_ != nullptr) os::CloseModule(module_);
}

bool CLibLoader::load() {
  // Repeat calls reuse the open module.
  if (module_ != nullptr) return true;
  std::string error;
  module_ = os::OpenModule(path_, &error);
  if (module_ == nullptr) {
    error_ = error.empty() ? "cannot load " + path_ : error;
    return false;
  }
  return true;
}

void* CLibLoader::resolve(const std::string& name) {
  if (module_ == nullptr) {
    error_ = "module not loaded: " + path_;
    return nullptr;
  }
  std::string error;
  void* symbol = os::FindSymbol(module_, name, &error);
  if (symbol == nullptr) error_ = error.empty() ? "symbol not found: " + name : error;
  return symbol;
}

}  // namespace zvt
