// CLibLoader: one loadable module (a shared library), loaded for as long as the object lives.
//
//   zvt::CLibLoader loader(dir + "/" + module + zvt::LibrarySuffix());
//   if (!loader.load()) log(loader.error());
//   auto init = reinterpret_cast<int (*)(ServiceProvider*)>(loader.resolve("InitCorvexModule"));
//
// The module is loaded with all its symbols bound at once and kept to itself (its symbols do
// not serve other modules). The destructor unloads it, so pointers from resolve() are valid
// only while the loader lives. One object belongs to one thread at a time; different objects
// may be used from different threads.
#ifndef ZVT_LIB_LOADER_H_
#define ZVT_LIB_LOADER_H_

#include <string>

namespace zvt {

// The file-name suffix of loadable modules on this system: ".so", or ".dll" on Windows.
const char* LibrarySuffix();

class CLibLoader {
 public:
  explicit CLibLoader(const std::string& path);
  ~CLibLoader();
  CLibLoader(const CLibLoader&) = delete;
  CLibLoader& operator=(const CLibLoader&) = delete;

  // Loads the module (true at once when it is loaded already). False with error() set when
  // the file is missing, is no module for this system, or a dependency is missing.
  bool load();
  bool isload() const { return module_ != nullptr; }
  // The address of the exported symbol `name`; null when not loaded or not exported (error()
  // then says why).
  void* resolve(const std::string& name);
  // The loader's message about the last failure of this object; "" when none failed.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  void* module_ = nullptr;
  std::string error_;
};

}  // namespace zvt

#endif  // ZVT_LIB_LOADER_H_
