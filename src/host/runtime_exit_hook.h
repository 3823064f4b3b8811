// The exit hook for an embedded Python runtime. Every exit of the process must run
// CToolUtil::Terminate (the plugin's orderly end). The process's own atexit list covers exits
// through our C library; a Python runtime that lies beside the executable brings its own C
// runtime on Windows, whose exit path would skip ours, so the hook is filed there as well.
#ifndef ORVANE_SRC_HOST_RUNTIME_EXIT_HOOK_H_
#define ORVANE_SRC_HOST_RUNTIME_EXIT_HOOK_H_

#include <string>

namespace orvane {

// Makes every exit of the process run CToolUtil::Terminate, and loads the Python runtime that
// lies beside the executable, if any.
void HookExitHandlers();
// A module already loaded in the process by file name, or null.
void* FindLoadedModule(const std::string& file_name);

}  // namespace orvane

#endif  // ORVANE_SRC_HOST_RUNTIME_EXIT_HOOK_H_
