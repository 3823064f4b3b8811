// The default endpoint family on Windows: the pipe namespace itself (see IpcPipeName).
#include <string>

#include "zvt/ipc_endpoint.h"

namespace zvt {

std::string DefaultIpcDirectory() { return kIpcPipeNamespace; }

}  // namespace zvt
