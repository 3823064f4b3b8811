#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "thread_os.h"

namespace zvt {
namespace os {

int64_t CurrentOsThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

uint64_t CurrentNativeThreadHandle() { return static_cast<uint64_t>(::pthread_self()); }

void SetCurrentThreadOsName(const std::string& name) {
  // Linux keeps at most 15 characters; the full name stays in our own table.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace os
}  // namespace zvt
