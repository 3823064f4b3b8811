#include "runtime_exit_hook.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "zvt/file_util.h"
#include "zvt/lib_loader.h"
#include "zvt/process_host.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

// The Python runtime that may lie beside the executable, and the separate C runtime it brings
// on Windows. On POSIX the runtime shares the process's own C library, whose exit path already
// runs our atexit handler, so there is no second runtime to hook.
#if defined(_WIN32)
constexpr char kPythonRuntimeFile[] = "python27.dll";
constexpr char kPythonCrtModule[] = "MSVCR90.dll";
#else
constexpr char kPythonRuntimeFile[] = "libpython2.7.so.1.0";
constexpr char kPythonCrtModule[] = "";
#endif

void TerminateAtExit() { zvt::CToolUtil::Terminate(); }

}  // namespace

void HookExitHandlers() {
  std::atexit(&TerminateAtExit);

  const std::string runtime_path =
      zvt::CToolUtil::GetApplicationDirPath() + "/" + kPythonRuntimeFile;
  // Kept loaded for the life of the process; nothing else in the host calls it.
  static zvt::CLibLoader* python_runtime = nullptr;
  if (python_runtime == nullptr) {
    auto loader = std::make_unique<zvt::CLibLoader>(runtime_path);
    if (!zvt::CFileUtil::IsFile(runtime_path) || !loader->load()) return;
    python_runtime = loader.release();
  }
  if (kPythonCrtModule[0] == '\0') return;
  void* crt = FindLoadedModule(kPythonCrtModule);
  using AtExitFunction = int (*)(void (*)());
  auto crt_atexit = reinterpret_cast<AtExitFunction>(zvt::FindModuleSymbol(crt, "atexit"));
  if (crt_atexit != nullptr) crt_atexit(&TerminateAtExit);
}

void* FindLoadedModule(const std::string& file_name) {
  return zvt::FindLoadedModuleHandle(file_name);
}

}  // namespace orvane
